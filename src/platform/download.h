// Fetching one file from a web server (HTTP or HTTPS), the one interface the
// updater reaches the network through. Each system's own way does the work:
// libcurl on POSIX, WinHTTP on Windows, so that the proxy the user set up
// and the certificates the system trusts apply as in any other program.
//
// A download hands the body to a sink as it arrives; the caller decides
// what a byte is worth (a size it was told, a hash it expects). Nothing
// here follows a URL the server did not redirect to, and nothing here
// writes a file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace velmora::platform {

struct DownloadRequest {
  std::string url;  // http:// or https://; any other scheme is refused

  // The first byte wanted. With from > 0 and a validator, the server sends
  // the rest of the file only while it still is the file the validator
  // describes (If-Range), else the whole file again.
  std::uint64_t from = 0;
  // How many bytes from `from` on are wanted (a piece of a larger file);
  // 0 for the rest of the file.
  std::uint64_t length = 0;
  // The ETag (or, without one, the Last-Modified date) of the response that
  // gave the bytes before from, as DownloadStart::validator had it. Without
  // one a range is asked for unconditionally.
  std::string validator;

  // A transfer that moves fewer than lowSpeedBytes per second over
  // lowSpeedSeconds in a row ends as kTimedOut: a stalled server is a
  // failure, not a hang, while a slow but moving one is waited for.
  std::uint32_t lowSpeedBytes = 1024;
  std::uint32_t lowSpeedSeconds = 30;
  std::uint32_t connectSeconds = 20;
  std::uint32_t maxRedirects = 5;

  // A PEM file of a certificate authority trusted besides the system's own
  // (a test's server); empty for the system's store alone.
  std::string extraCaFile;

  // Set from any thread to stop the transfer soon (within about a second)
  // as kCancelled.
  const std::atomic<bool>* cancel = nullptr;
};

// What the successful response says about the body that follows.
struct DownloadStart {
  int httpStatus = 0;
  // Where the body starts in the file: request.from for a partial answer
  // (206), 0 when the server sends the whole file (200).
  std::uint64_t offset = 0;
  // The length of the whole file, when the server told it.
  std::optional<std::uint64_t> fileLength;
  // The ETag of this response, or its Last-Modified date; empty when none.
  std::string validator;
};

class DownloadSink {
 public:
  virtual ~DownloadSink() = default;
  // Once per download, before the first byte of a successful (2xx)
  // response's body. False stops the download as kStoppedBySink.
  virtual bool Start(const DownloadStart& start) = 0;
  // The next bytes of the body. False stops the download as kStoppedBySink
  // (a full disk, more bytes than the caller was told of).
  virtual bool Write(const void* data, std::size_t size) = 0;
  // Now and then while the transfer runs, also while no byte comes, with
  // the body bytes received so far: a place to redraw a progress line.
  virtual void Progress(std::uint64_t /*received*/) {}
};

enum class DownloadOutcome {
  kDone,              // the whole body reached the sink
  kHttpStatus,        // the server answered with another status than 2xx
  kNoConnection,      // no name resolution, refused, unreachable
  kCertificate,       // the server's TLS certificate was not trusted
  kTimedOut,          // no connection in time, or below the minimum speed
  kTooManyRedirects,  // more redirects than maxRedirects, or a loop
  kCut,               // the connection ended before the body did
  kBadResponse,       // a response that is not HTTP, or contradicts the request
  kCancelled,         // request.cancel was set
  kStoppedBySink,     // the sink refused a byte or the start
  kFailed,            // anything else
};

struct DownloadResult {
  DownloadOutcome outcome = DownloadOutcome::kFailed;
  int httpStatus = 0;          // the last status received; 0 when none
  std::uint64_t received = 0;  // body bytes handed to the sink
  std::string detail;          // the library's own words, for a log
};

// One client for a series of downloads, which may reuse its connections.
// Used from one thread at a time.
class Downloader {
 public:
  Downloader();
  ~Downloader();
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  DownloadResult Get(const DownloadRequest& request, DownloadSink& sink);

  struct Impl;

 private:
  std::unique_ptr<Impl> m_impl;
};

// The words of an outcome for a log line ("connection cut").
const char* DownloadOutcomeText(DownloadOutcome outcome);

}  // namespace velmora::platform
