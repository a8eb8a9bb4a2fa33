// The system's own reason for a failed call, kept as a value so that the
// layers above can carry it up to whoever shows it, as SQLite's file layer
// keeps the last errno of each file.
#pragma once

#include <cstdint>
#include <string>

namespace velmora::platform {

struct SystemError {
  // Which numbering the code belongs to: the C run-time's errno (both file
  // layers go through it) or a Windows error code from GetLastError.
  enum class Source : std::uint8_t { kNone, kErrno, kWindows };

  Source source = Source::kNone;
  std::uint32_t code = 0;

  static SystemError FromErrno(int code) {
    return code == 0 ? SystemError{}
                     : SystemError{Source::kErrno, static_cast<std::uint32_t>(code)};
  }
  static SystemError FromWindows(std::uint32_t code) {
    return code == 0 ? SystemError{} : SystemError{Source::kWindows, code};
  }

  // False when the failure had no system cause (a file that ends early).
  explicit operator bool() const { return source != Source::kNone; }
  bool operator==(const SystemError&) const = default;
};

// The system's words for error, as UTF-8 ("No space left on device"); empty
// when there is no system cause.
std::string SystemErrorText(SystemError error);

// True when error says that the disk (or the user's share of it) is full.
bool MeansDiskFull(SystemError error);

}  // namespace velmora::platform
