#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "console/output.h"
#include "platform/wide_text_win.h"

namespace velmora::tool {

namespace {

// A console takes UTF-16 whole, whatever its code page; the C run-time's
// unbuffered standard error would hand it one byte at a time, and each
// byte of a Chinese character on its own is no character.
bool WriteConsoleText(HANDLE handle, std::string_view text) {
  DWORD mode = 0;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) {
    return false;
  }
  const std::wstring wide = platform::Utf8ToWide(text);
  std::wstring_view rest = wide;
  while (!rest.empty()) {
    // Old consoles refuse very long writes.
    const auto piece = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 16384));
    DWORD written = 0;
    if (!WriteConsoleW(handle, rest.data(), piece, &written, nullptr) || written == 0) break;
    rest.remove_prefix(written);
  }
  return true;
}

void WriteStream(std::FILE* stream, DWORD which, std::string_view text) {
  if (text.empty()) return;
  std::fflush(stream);
  if (WriteConsoleText(GetStdHandle(which), text)) return;
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

void WriteOut(std::string_view text) { WriteStream(stdout, STD_OUTPUT_HANDLE, text); }
void WriteErr(std::string_view text) { WriteStream(stderr, STD_ERROR_HANDLE, text); }

void WriteErrFromHandler(std::string_view text) {
  const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (WriteConsoleText(handle, text)) return;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  while (!text.empty()) {
    DWORD written = 0;
    const auto piece = static_cast<DWORD>(std::min<std::size_t>(text.size(), 65536));
    if (!WriteFile(handle, text.data(), piece, &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

}  // namespace velmora::tool
