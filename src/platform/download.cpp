/*
 * Holds the HTTP rules of a download that need no network library: RangeHeaders words the request
 * for part of a file, and StartOfBody checks that the response's head answers that same request.
 * Both work from the same DownloadRequest and keep no state between calls.
 */
#include "platform/download.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "platform/download_response.h"

namespace velmora::platform {

namespace {

// True only when the whole text is one decimal number that fits 64 bits: "12x", a sign or an
// overflow fails. value may already be written when it returns false, as 12 is for "12x".
bool ParseNumber(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

std::string_view Trimmed(std::string_view text) {
  // The cast matters because std::isspace is undefined for negative values, which a plain char may
  // hold.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<DownloadStart> StartOfBody(const DownloadRequest& request, const ResponseHead& head) {
  DownloadStart start;
  start.httpStatus = head.status;
  start.validator = !Trimmed(head.etag).empty() ? std::string(Trimmed(head.etag))
                                                : std::string(Trimmed(head.lastModified));
  // The server may ignore the range or find the validator outdated and send the whole file, so the
  // offset is 0 even when request.from was not, and the content length is the file's.
  if (head.status != 206) {
    start.offset = 0;
    start.fileLength = head.contentLength;
    return start;
  }
  // "bytes FIRST-LAST/TOTAL", TOTAL possibly "*".
  std::string_view range = Trimmed(head.contentRange);
  if (!StartsWithNoCase(range, "bytes ")) return std::nullopt;
  range.remove_prefix(6);
  const std::size_t dash = range.find('-');
  const std::size_t slash = range.find('/');
  // A slash before the dash would make the length slash - dash - 1 below wrap around. In
  // "100-199/1000" the dash is at 3 and the slash at 7, which gives the three characters "199".
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  if (!ParseNumber(Trimmed(range.substr(0, dash)), first) ||
      !ParseNumber(Trimmed(range.substr(dash + 1, slash - dash - 1)), last) || last < first ||
      first != request.from) {
    return std::nullopt;
  }
  std::uint64_t total = 0;
  const std::string_view totalText = Trimmed(range.substr(slash + 1));
  if (totalText != "*") {
    // Positions count from zero, so the total must exceed last: 199 fits a file of 200 bytes, 200
    // does not. A total of "*" leaves fileLength empty.
    if (!ParseNumber(totalText, total) || total <= last) return std::nullopt;
    start.fileLength = total;
  }
  start.offset = first;
  return start;
}

// Each line ends in "\r\n", which the caller relies on to split them; a request for the whole file
// gives an empty string.
std::string RangeHeaders(const DownloadRequest& request) {
  if (request.from == 0 && request.length == 0) return {};
  std::string lines = "Range: bytes=" + std::to_string(request.from) + "-";
  // The last position is inclusive: from 100 with length 50 gives "bytes=100-149", while length 0
  // leaves the end open as "bytes=100-".
  if (request.length != 0) lines += std::to_string(request.from + request.length - 1);
  lines += "\r\n";
  // A validator is a header's value: one that could end the line is none.
  const bool printable = std::all_of(request.validator.begin(), request.validator.end(),
                                     [](char c) { return c >= ' ' && c != 0x7F; });
  if (!request.validator.empty() && printable) {
    lines += "If-Range: " + request.validator + "\r\n";
  }
  return lines;
}

bool IsWebUrl(const std::string& url) {
  return StartsWithNoCase(url, "http://") || StartsWithNoCase(url, "https://");
}

const char* DownloadOutcomeText(DownloadOutcome outcome) {
  switch (outcome) {
    case DownloadOutcome::kDone:
      return "done";
    case DownloadOutcome::kHttpStatus:
      return "HTTP error status";
    case DownloadOutcome::kNoConnection:
      return "no connection";
    case DownloadOutcome::kCertificate:
      return "untrusted TLS certificate";
    case DownloadOutcome::kTimedOut:
      return "timed out";
    case DownloadOutcome::kTooManyRedirects:
      return "too many redirects";
    case DownloadOutcome::kCut:
      return "connection cut";
    case DownloadOutcome::kBadResponse:
      return "bad response";
    case DownloadOutcome::kCancelled:
      return "cancelled";
    case DownloadOutcome::kStoppedBySink:
      return "stopped";
    case DownloadOutcome::kFailed:
      return "failed";
  }
  // Reached only by a value outside the enumeration, as the switch covers every named one.
  return "failed";
}

}  // namespace velmora::platform
