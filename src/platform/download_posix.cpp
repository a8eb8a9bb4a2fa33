// Downloads on POSIX systems: libcurl, as the system ships it. Its defaults
// are the system's: the proxy from http_proxy, https_proxy and no_proxy, the
// certificates of the system's store. One easy handle serves the
// downloader's whole life, so that its connections are reused.
#include <curl/curl.h>

#include <atomic>
#include <cstring>
#include <string>

#include "platform/download.h"
#include "platform/download_response.h"

namespace velmora::platform {

namespace {

// libcurl wants its global set-up once per process before any handle, and
// it is not undone: a process may hold downloaders until it exits.
void InitialiseCurlOnce() {
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)initialised;
}

std::string HeaderValue(CURL* handle, const char* name) {
  curl_header* header = nullptr;
  if (curl_easy_header(handle, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK) return {};
  return header->value != nullptr ? std::string(header->value) : std::string();
}

DownloadOutcome OutcomeOf(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return DownloadOutcome::kDone;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
      return DownloadOutcome::kNoConnection;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return DownloadOutcome::kCertificate;
    case CURLE_OPERATION_TIMEDOUT:
      return DownloadOutcome::kTimedOut;
    case CURLE_TOO_MANY_REDIRECTS:
      return DownloadOutcome::kTooManyRedirects;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2_STREAM:
      return DownloadOutcome::kCut;
    // A connection closed before any reply is no HTTP, as WinHTTP sees it.
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_RANGE_ERROR:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return DownloadOutcome::kBadResponse;
    case CURLE_ABORTED_BY_CALLBACK:
      return DownloadOutcome::kCancelled;
    default:
      return DownloadOutcome::kFailed;
  }
}

// One transfer's state, seen by libcurl's callbacks.
struct Transfer {
  const DownloadRequest& request;
  DownloadSink& sink;
  CURL* handle = nullptr;
  bool started = false;
  bool refused = false;      // the sink said no
  bool contradicts = false;  // a partial answer for other bytes
  bool errorStatus = false;  // a status other than 2xx
  int status = 0;
  std::uint64_t received = 0;

  // Decides on the first body byte (or at the end of an empty body) what
  // the response is; false when the body is not the sink's.
  bool Begin() {
    if (started) return true;
    long code = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    status = static_cast<int>(code);
    if (status < 200 || status > 299) {
      errorStatus = true;
      return false;
    }
    ResponseHead head;
    head.status = status;
    head.contentRange = HeaderValue(handle, "Content-Range");
    head.etag = HeaderValue(handle, "ETag");
    head.lastModified = HeaderValue(handle, "Last-Modified");
    curl_off_t length = -1;
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0) {
      head.contentLength = static_cast<std::uint64_t>(length);
    }
    const std::optional<DownloadStart> start = StartOfBody(request, head);
    if (!start) {
      contradicts = true;
      return false;
    }
    started = true;
    if (!sink.Start(*start)) {
      refused = true;
      return false;
    }
    return true;
  }

  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self) {
    auto& transfer = *static_cast<Transfer*>(self);
    const std::size_t bytes = size * count;
    if (!transfer.Begin()) return CURL_WRITEFUNC_ERROR;
    if (bytes == 0) return 0;
    if (!transfer.sink.Write(data, bytes)) {
      transfer.refused = true;
      return CURL_WRITEFUNC_ERROR;
    }
    transfer.received += bytes;
    return bytes;
  }

  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(self);
    if (transfer.request.cancel != nullptr && transfer.request.cancel->load()) return 1;
    transfer.sink.Progress(transfer.received);
    return 0;
  }
};

class HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList() { curl_slist_free_all(m_list); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  void Add(const std::string& line) { m_list = curl_slist_append(m_list, line.c_str()); }
  curl_slist* Get() const { return m_list; }

 private:
  curl_slist* m_list = nullptr;
};

}  // namespace

struct Downloader::Impl {
  CURL* handle = nullptr;
  Impl() {
    InitialiseCurlOnce();
    handle = curl_easy_init();
  }
  ~Impl() {
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
};

Downloader::Downloader() : m_impl(std::make_unique<Impl>()) {}
Downloader::~Downloader() = default;

DownloadResult Downloader::Get(const DownloadRequest& request, DownloadSink& sink) {
  DownloadResult result;
  CURL* handle = m_impl->handle;
  if (handle == nullptr) {
    result.detail = "libcurl could not make a handle";
    return result;
  }
  if (!IsWebUrl(request.url)) {
    result.outcome = DownloadOutcome::kBadResponse;
    result.detail = "not an http or https address";
    return result;
  }
  // A reset keeps the connections of earlier downloads, nothing else.
  curl_easy_reset(handle);
  Transfer transfer{request, sink};
  transfer.handle = handle;
  char errorText[CURL_ERROR_SIZE] = {};

  HeaderList headers;
  const std::string rangeLines = RangeHeaders(request);
  for (std::size_t at = 0; at < rangeLines.size();) {
    const std::size_t end = rangeLines.find("\r\n", at);
    headers.Add(rangeLines.substr(at, end - at));
    at = end + 2;
  }

  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, static_cast<long>(request.maxRedirects));
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.connectSeconds));
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.lowSpeedBytes));
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.lowSpeedSeconds));
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  // The system's folder of certificates stays in use; the file is added.
  if (!request.extraCaFile.empty()) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, request.extraCaFile.c_str());
  }
  // A package is compressed already; a server that compresses it again
  // would make the byte counts of a range meaningless.
  curl_easy_setopt(handle, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, "velmora-updater");
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.Get());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
  // A large receive buffer costs nothing here and saves calls at full
  // speed on a fast link.
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 256L * 1024L);

  const CURLcode code = curl_easy_perform(handle);
  // An empty body never reaches OnBody.
  if (code == CURLE_OK) transfer.Begin();
  if (transfer.status == 0) {
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    transfer.status = static_cast<int>(status);
  }
  // The options point at this call's locals.
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);

  result.httpStatus = transfer.status;
  result.received = transfer.received;
  result.detail = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
  if (transfer.errorStatus) {
    result.outcome = DownloadOutcome::kHttpStatus;
    result.detail = "HTTP status " + std::to_string(transfer.status);
  } else if (transfer.contradicts) {
    result.outcome = DownloadOutcome::kBadResponse;
    result.detail = "a partial answer for other bytes than asked";
  } else if (transfer.refused) {
    result.outcome = DownloadOutcome::kStoppedBySink;
  } else {
    result.outcome = OutcomeOf(code);
  }
  return result;
}

}  // namespace velmora::platform
