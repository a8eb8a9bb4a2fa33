// What both twins of the downloader make of a response's head: one reading
// of Content-Range and the validators, so that the two systems cannot
// disagree on where a body starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/download.h"

namespace velmora::platform {

struct ResponseHead {
  int status = 0;
  std::string contentRange;  // empty when the response had none
  std::string etag;
  std::string lastModified;
  std::optional<std::uint64_t> contentLength;
};

// The start of a successful response's body, or nullopt when the response
// contradicts the request (a partial answer for other bytes than asked).
std::optional<DownloadStart> StartOfBody(const DownloadRequest& request, const ResponseHead& head);

// The Range and If-Range header lines of request (each ending in CR LF);
// empty when the whole file is asked for.
std::string RangeHeaders(const DownloadRequest& request);

// True for the schemes a download may use, in any letter case.
bool IsWebUrl(const std::string& url);

}  // namespace velmora::platform
