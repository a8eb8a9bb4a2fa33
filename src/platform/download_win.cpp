// Downloads on Windows: WinHTTP, part of every Windows, so that a release
// carries no web library of its own. The proxy is the user's (Internet
// Options: a named proxy, automatic detection or a configuration script),
// certificates are checked against the system's store by WinHTTP itself.
// Calls are synchronous; a transfer runs on the caller's thread.
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/download.h"
#include "platform/download_response.h"
#include "platform/wide_text_win.h"

namespace velmora::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Owns one WinHTTP handle and closes it once. Copying is deleted, which also rules out moving, so
// two owners can never close the same handle. A null handle stands for a failed open: it tests
// false and is not closed.
class InternetHandle {
 public:
  InternetHandle() = default;
  explicit InternetHandle(HINTERNET handle) : m_handle(handle) {}
  ~InternetHandle() {
    if (m_handle != nullptr) WinHttpCloseHandle(m_handle);
  }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  HINTERNET Get() const { return m_handle; }
  explicit operator bool() const { return m_handle != nullptr; }

 private:
  HINTERNET m_handle = nullptr;
};

// Owns a string that WinHTTP allocated and left to the caller, which has to go back through
// GlobalFree and not through delete. Null is allowed and means that the field was not set.
class GlobalText {
 public:
  explicit GlobalText(LPWSTR text) : m_text(text) {}
  ~GlobalText() {
    if (m_text != nullptr) GlobalFree(m_text);
  }
  GlobalText(const GlobalText&) = delete;
  GlobalText& operator=(const GlobalText&) = delete;
  LPWSTR Get() const { return m_text; }

 private:
  LPWSTR m_text;
};

class Certificate {
 public:
  explicit Certificate(PCCERT_CONTEXT context) : m_context(context) {}
  ~Certificate() {
    if (m_context != nullptr) CertFreeCertificateContext(m_context);
  }
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;
  PCCERT_CONTEXT Get() const { return m_context; }

 private:
  PCCERT_CONTEXT m_context;
};

// A store that lives in memory only, so adding a certificate to it changes nothing in the user's
// or the machine's stores. Opening it may fail, hence the null check by the user of Get().
class CertificateStore {
 public:
  CertificateStore()
      : m_store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr)) {}
  ~CertificateStore() {
    // With flag 0 the store's memory stays until the last certificate context taken from it is
    // freed, so a chain that still refers to it does not dangle.
    if (m_store != nullptr) CertCloseStore(m_store, 0);
  }
  CertificateStore(const CertificateStore&) = delete;
  CertificateStore& operator=(const CertificateStore&) = delete;
  HCERTSTORE Get() const { return m_store; }

 private:
  HCERTSTORE m_store;
};

class CertificateChain {
 public:
  CertificateChain() = default;
  ~CertificateChain() {
    if (m_chain != nullptr) CertFreeCertificateChain(m_chain);
  }
  CertificateChain(const CertificateChain&) = delete;
  CertificateChain& operator=(const CertificateChain&) = delete;
  // For CertGetCertificateChain to fill in. To be used once per object, since a second chain
  // written here would overwrite the first without freeing it.
  PCCERT_CHAIN_CONTEXT* Out() { return &m_chain; }
  PCCERT_CHAIN_CONTEXT Get() const { return m_chain; }

 private:
  PCCERT_CHAIN_CONTEXT m_chain = nullptr;
};

// The first certificate of a PEM file, or nullptr.
PCCERT_CONTEXT LoadPemCertificate(const std::string& path) {
  // The path goes through UTF-16 so that names outside the ANSI code page open too. A file that
  // cannot be opened reads as an empty text and takes the same way out as an empty one.
  std::ifstream in(Utf8ToWide(path).c_str(), std::ios::binary);
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (pem.empty()) return nullptr;
  DWORD size = 0;
  // Called twice: without a buffer it only tells how many bytes the decoded certificate needs,
  // then it fills the buffer. The second call also sets size to the bytes really written, which is
  // the length handed on below.
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                            nullptr, &size, nullptr, nullptr)) {
    return nullptr;
  }
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                            der.data(), &size, nullptr, nullptr)) {
    return nullptr;
  }
  return CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), size);
}

// With an extra authority WinHTTP was told to let an unknown root pass;
// the chain must then end in that authority, or be trusted by the system
// on its own. The name of the server WinHTTP has checked already.
bool ServerTrustedWithExtraCa(HINTERNET request, const std::string& caFile) {
  PCCERT_CONTEXT serverContext = nullptr;
  DWORD size = sizeof serverContext;
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &serverContext, &size)) {
    return false;
  }
  // The option hands over a context of its own that the caller must free; taking it into an owner
  // here covers all the returns below.
  const Certificate server(serverContext);
  const Certificate authority(LoadPemCertificate(caFile));
  if (authority.Get() == nullptr) return false;
  // The extra store only lets the chain builder find the authority while it looks for issuers. It
  // grants no trust: a root known only from here is still reported as
  // CERT_TRUST_IS_UNTRUSTED_ROOT, which is why that one bit is treated apart below.
  CertificateStore extra;
  if (extra.Get() == nullptr || !CertAddCertificateContextToStore(extra.Get(), authority.Get(),
                                                                  CERT_STORE_ADD_ALWAYS, nullptr)) {
    return false;
  }
  CERT_CHAIN_PARA parameters = {};
  parameters.cbSize = sizeof parameters;
  CertificateChain chain;
  if (!CertGetCertificateChain(nullptr, server.Get(), nullptr, extra.Get(), &parameters, 0, nullptr,
                               chain.Out())) {
    return false;
  }
  const DWORD errors = chain.Get()->TrustStatus.dwErrorStatus;
  if (errors == CERT_TRUST_NO_ERROR) return true;
  // Masks out the untrusted root and refuses whatever remains. A chain that has an untrusted root
  // and is also expired leaves the time bit set and fails, so the extra authority excuses nothing
  // but the missing trust in the root.
  if ((errors & ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT)) != 0) return false;
  if (chain.Get()->cChain == 0) return false;
  const CERT_SIMPLE_CHAIN* simple = chain.Get()->rgpChain[0];
  if (simple->cElement == 0) return false;
  // Elements run from the server's certificate at index 0 to the root at the end: with three of
  // them, the root is element 2. The check for zero above keeps this index from wrapping round.
  const PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
  return CertCompareCertificate(X509_ASN_ENCODING, root->pCertInfo, authority.Get()->pCertInfo) !=
         FALSE;
}

// The user's proxy for url (Internet Options), set on the request. Without
// one the session's default applies: WinHTTP's own setting (netsh).
void UseUserProxy(HINTERNET session, HINTERNET request, const std::wstring& url) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user = {};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&user)) return;
  // All three strings are the caller's to free, so they are taken over before anything can return.
  const GlobalText autoConfigUrl(user.lpszAutoConfigUrl);
  const GlobalText proxy(user.lpszProxy);
  const GlobalText bypass(user.lpszProxyBypass);
  // Tried in this order: a configured script address, else detection over DHCP and DNS, then the
  // named proxy. A lookup that fails falls through to the named proxy instead of ending the
  // download.
  if (user.fAutoDetect || autoConfigUrl.Get() != nullptr) {
    WINHTTP_AUTOPROXY_OPTIONS options = {};
    if (autoConfigUrl.Get() != nullptr) {
      options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
      options.lpszAutoConfigUrl = autoConfigUrl.Get();
    } else {
      options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
      options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO found = {};
    if (WinHttpGetProxyForUrl(session, url.c_str(), &options, &found)) {
      // Both owners live until after WinHttpSetOption, which reads these strings through found.
      const GlobalText foundProxy(found.lpszProxy);
      const GlobalText foundBypass(found.lpszProxyBypass);
      WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &found, sizeof found);
      return;
    }
  }
  if (proxy.Get() != nullptr) {
    WINHTTP_PROXY_INFO named = {};
    named.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    named.lpszProxy = proxy.Get();
    named.lpszProxyBypass = bypass.Get();
    WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &named, sizeof named);
  }
}

// Reads one response header as UTF-8 by asking for its size first. A header that the response
// lacks gives another error than ERROR_INSUFFICIENT_BUFFER and so an empty text, which callers
// take as "not sent".
std::string QueryText(HINTERNET request, DWORD what) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  // Sizes are in bytes, not characters. For the value "abc" the first call asks for 8 bytes with
  // the terminator, so 5 characters are set aside; the second reports 6 without it, and the text
  // is cut to 3.
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return {};
  }
  text.resize(size / sizeof(wchar_t));
  return WideToUtf8(text);
}

// Sorts a WinHTTP error into an outcome. inBody tells whether the body was already being read: a
// lost connection, or an error not listed, then counts as a cut transfer instead of one that never
// came about.
DownloadOutcome OutcomeOf(DWORD error, bool inBody) {
  switch (error) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_CANNOT_CALL_BEFORE_SEND:
      return DownloadOutcome::kNoConnection;
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return inBody ? DownloadOutcome::kCut : DownloadOutcome::kNoConnection;
    case ERROR_WINHTTP_TIMEOUT:
      return DownloadOutcome::kTimedOut;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return DownloadOutcome::kCertificate;
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return DownloadOutcome::kTooManyRedirects;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
    case ERROR_WINHTTP_HEADER_NOT_FOUND:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return DownloadOutcome::kBadResponse;
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return DownloadOutcome::kCancelled;
    default:
      return inBody ? DownloadOutcome::kCut : DownloadOutcome::kFailed;
  }
}

// Passing the result gathered so far keeps its HTTP status and byte count in the failure; without
// it both stay at their defaults.
DownloadResult Failure(DownloadOutcome outcome, std::string detail, DownloadResult result = {}) {
  result.outcome = outcome;
  result.detail = std::move(detail);
  return result;
}

std::string ErrorDetail(const char* call, DWORD error) {
  return std::string(call) + " failed, error " + std::to_string(error);
}

}  // namespace

// Holds the WinHTTP session, opened once and shared by all calls of Get on this Downloader. The
// constructor cannot report a failed open, so Get tests the session first.
struct Downloader::Impl {
  InternetHandle session;
  Impl()
      : session(WinHttpOpen(L"velmora-updater", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                            WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)) {}
};

Downloader::Downloader() : m_impl(std::make_unique<Impl>()) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
Downloader::~Downloader() = default;

// Runs one transfer from start to end: take the address apart, open and set up the request, send
// it, judge the head, then pump the body into the sink. The sink hears nothing until the status
// and the range have been accepted; then comes Start once, and Write followed by Progress for each
// piece.
DownloadResult Downloader::Get(const DownloadRequest& request, DownloadSink& sink) {
  if (!m_impl->session) {
    return Failure(DownloadOutcome::kFailed, ErrorDetail("WinHttpOpen", GetLastError()));
  }
  if (!IsWebUrl(request.url)) {
    return Failure(DownloadOutcome::kBadResponse, "not an http or https address");
  }
  const std::wstring url = Utf8ToWide(request.url);
  URL_COMPONENTS parts = {};
  parts.dwStructSize = sizeof parts;
  // A length of -1 with a null pointer asks WinHttpCrackUrl to point into url instead of copying.
  // The parts are not zero-terminated, so they are copied out by length, and url must stay
  // unchanged until then.
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) {
    return Failure(DownloadOutcome::kBadResponse, ErrorDetail("WinHttpCrackUrl", GetLastError()));
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The query comes apart from the path and must be put back: "/a.bin" and "?v=2" become
  // "/a.bin?v=2". An address with neither asks for "/".
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";
  const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

  // Declared before the request handle, so it is destroyed after it: the request closes first,
  // then its connection.
  const InternetHandle connection(
      WinHttpConnect(m_impl->session.Get(), host.c_str(), parts.nPort, 0));
  if (!connection) {
    // Taken before any other call, since building the detail text may change the thread's last
    // error.
    const DWORD error = GetLastError();
    return Failure(OutcomeOf(error, false), ErrorDetail("WinHttpConnect", error));
  }
  const InternetHandle handle(WinHttpOpenRequest(connection.Get(), L"GET", path.c_str(), nullptr,
                                                 WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                 secure ? WINHTTP_FLAG_SECURE : 0));
  if (!handle) {
    const DWORD error = GetLastError();
    return Failure(OutcomeOf(error, false), ErrorDetail("WinHttpOpenRequest", error));
  }
  const int connectMs = static_cast<int>(request.connectSeconds * 1000);
  // A receive that waits a whole window for its first byte is a stall by
  // any measure; slower trickles are caught by the count below.
  const int windowMs = static_cast<int>(request.lowSpeedSeconds * 1000);
  // The four limits are for resolving, connecting, sending and receiving, in that order.
  WinHttpSetTimeouts(handle.Get(), connectMs, connectMs, windowMs, windowMs);
  DWORD redirects = request.maxRedirects;
  WinHttpSetOption(handle.Get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects,
                   sizeof redirects);
  // Must be set before sending, as the handshake happens there. The condition has to match the one
  // that guards ServerTrustedWithExtraCa below: with the flag set and that check skipped, a
  // certificate from an unknown authority would pass.
  if (secure && !request.extraCaFile.empty()) {
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    WinHttpSetOption(handle.Get(), WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
  }
  UseUserProxy(m_impl->session.Get(), handle.Get(), url);

  const std::wstring headers = Utf8ToWide(RangeHeaders(request));
  // The length -1 has WinHTTP count the zero-terminated headers itself. Sending and waiting for
  // the head share one failure path, so the detail names WinHttpSendRequest for either.
  if (!WinHttpSendRequest(
          handle.Get(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
          headers.empty() ? 0 : static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !WinHttpReceiveResponse(handle.Get(), nullptr)) {
    const DWORD error = GetLastError();
    return Failure(OutcomeOf(error, false), ErrorDetail("WinHttpSendRequest", error));
  }
  // Comes after the response because the server's certificate can be queried only once the
  // connection stands, and before the sink is given anything.
  if (secure && !request.extraCaFile.empty() &&
      !ServerTrustedWithExtraCa(handle.Get(), request.extraCaFile)) {
    return Failure(DownloadOutcome::kCertificate, "the server's certificate is not trusted");
  }

  DownloadResult result;
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(handle.Get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return Failure(DownloadOutcome::kBadResponse, "no status");
  }
  result.httpStatus = static_cast<int>(status);
  // WinHTTP follows redirects itself up to the limit set above, so a 3xx status that still arrives
  // here is final and ends the transfer.
  if (status >= 300 && status <= 399) {
    return Failure(DownloadOutcome::kTooManyRedirects, "redirected too often", result);
  }
  if (status < 200 || status > 299) {
    return Failure(DownloadOutcome::kHttpStatus, "HTTP status " + std::to_string(status), result);
  }
  ResponseHead head;
  head.status = static_cast<int>(status);
  head.contentRange = QueryText(handle.Get(), WINHTTP_QUERY_CONTENT_RANGE);
  head.etag = QueryText(handle.Get(), WINHTTP_QUERY_ETAG);
  head.lastModified = QueryText(handle.Get(), WINHTTP_QUERY_LAST_MODIFIED);
  // Read as text because the numeric query yields only 32 bits, too few for a body of 4 GiB or
  // more.
  const std::string lengthText = QueryText(handle.Get(), WINHTTP_QUERY_CONTENT_LENGTH);
  if (!lengthText.empty()) {
    try {
      head.contentLength = std::stoull(lengthText);
    } catch (const std::exception&) {
      return Failure(DownloadOutcome::kBadResponse, "bad Content-Length", result);
    }
  }
  // Settles whether the body begins where the request wanted it or at another place the sink has
  // to be told of; an answer that contradicts the request ends here, before the sink has changed
  // anything.
  const std::optional<DownloadStart> start = StartOfBody(request, head);
  if (!start) {
    return Failure(DownloadOutcome::kBadResponse, "a partial answer for other bytes than asked",
                   result);
  }
  if (!sink.Start(*start)) return Failure(DownloadOutcome::kStoppedBySink, "stopped", result);

  std::vector<char> buffer(256 * 1024);
  auto windowStart = Clock::now();
  std::uint64_t windowBytes = 0;
  for (;;) {
    // Looked at once per round, so a cancel that arrives while a read is blocked takes effect only
    // when that read returns.
    if (request.cancel != nullptr && request.cancel->load()) {
      return Failure(DownloadOutcome::kCancelled, "cancelled", result);
    }
    DWORD got = 0;
    const auto reading = Clock::now();
    if (!WinHttpReadData(handle.Get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got)) {
      const DWORD error = GetLastError();
      // A read that waited out the receive time-out is a stall, whatever
      // error the system words it as.
      const bool stalled = Clock::now() - reading >= std::chrono::milliseconds(windowMs * 9 / 10);
      return Failure(stalled ? DownloadOutcome::kTimedOut : OutcomeOf(error, true),
                     ErrorDetail("WinHttpReadData", error), result);
    }
    // A successful read of zero bytes is the end of the body.
    if (got == 0) break;
    if (!sink.Write(buffer.data(), got)) {
      return Failure(DownloadOutcome::kStoppedBySink, "stopped", result);
    }
    // Counted only after the sink took the piece, so received never includes refused bytes. It
    // covers this response's body alone, not what an earlier attempt had fetched.
    result.received += got;
    windowBytes += got;
    sink.Progress(result.received);
    const auto now = Clock::now();
    if (now - windowStart >= std::chrono::milliseconds(windowMs)) {
      // Widened to 64 bits before multiplying, so a large limit cannot overflow. At 1000 bytes per
      // second over 30 seconds, a window that brought fewer than 30000 bytes ends the transfer.
      if (windowBytes < std::uint64_t{request.lowSpeedBytes} * request.lowSpeedSeconds) {
        return Failure(DownloadOutcome::kTimedOut, "below the minimum speed", result);
      }
      // Each window is judged on its own: a fast start does not make up for a later crawl.
      windowStart = now;
      windowBytes = 0;
    }
  }
  // WinHTTP ends a body that was cut like one that is complete.
  if (head.contentLength.has_value() && result.received < *head.contentLength) {
    // Content-Length counts the bytes of this body, also in a partial answer, so it compares
    // directly with received. Without the header there is nothing to compare, and the end of the
    // data is taken as the end of the body.
    return Failure(DownloadOutcome::kCut, "the connection ended early", result);
  }
  result.outcome = DownloadOutcome::kDone;
  result.detail = "done";
  return result;
}

}  // namespace velmora::platform
