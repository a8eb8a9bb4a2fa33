#include "platform/system_error.h"

#include <windows.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

#include "platform/wide_text_win.h"

namespace velmora::platform {

namespace {

// Memory the system allocated for the caller, as FormatMessage hands it out.
struct LocalMemory {
  void operator()(wchar_t* memory) const { LocalFree(memory); }
};

}  // namespace

std::string SystemErrorText(SystemError error) {
  if (error.source == SystemError::Source::kErrno) {
    return std::generic_category().message(static_cast<int>(error.code));
  }
  if (error.source != SystemError::Source::kWindows) return std::string();
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error.code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  const std::unique_ptr<wchar_t, LocalMemory> owned(text);
  if (length == 0 || text == nullptr) return "Windows error " + std::to_string(error.code);
  std::wstring_view message(text, length);
  // The system ends its texts with a line break.
  while (!message.empty() &&
         (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' ')) {
    message.remove_suffix(1);
  }
  return WideToUtf8(message);
}

bool MeansDiskFull(SystemError error) {
  // The run-time's errno where a file call went through it, the system's
  // own code elsewhere.
  if (error.source == SystemError::Source::kErrno) return error.code == ENOSPC;
  return error.source == SystemError::Source::kWindows &&
         (error.code == ERROR_DISK_FULL || error.code == ERROR_HANDLE_DISK_FULL);
}

}  // namespace velmora::platform
