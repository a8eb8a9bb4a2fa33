/*
 * Converts between UTF-16 and byte texts by calling the system twice, once to measure and once to
 * fill. Empty input, or a failed measurement, gives an empty string.
 */
#include "platform/wide_text_win.h"

#include <windows.h>

#include <climits>
#include <new>

namespace velmora::platform {

namespace {

// The Windows functions take int lengths; a larger size throws here instead of wrapping to a
// negative number, where -1 would mean null-terminated input.
int CheckedLength(std::size_t size) {
  if (size > static_cast<std::size_t>(INT_MAX)) throw std::bad_alloc();
  return static_cast<int>(size);
}

// With an explicit input length no terminator is needed or counted: the two UTF-8 bytes of "é"
// give outLength 1.
std::wstring MultiByteToWide(std::string_view bytes, UINT codePage) {
  if (bytes.empty()) return std::wstring();
  const int inLength = CheckedLength(bytes.size());
  const int outLength = MultiByteToWideChar(codePage, 0, bytes.data(), inLength, nullptr, 0);
  if (outLength <= 0) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(outLength), L'\0');
  MultiByteToWideChar(codePage, 0, bytes.data(), inLength, wide.data(), outLength);
  return wide;
}

}  // namespace

std::wstring Utf8ToWide(std::string_view text) { return MultiByteToWide(text, CP_UTF8); }

std::wstring CodePageToWide(std::string_view bytes, unsigned codePage) {
  return MultiByteToWide(bytes, codePage);
}

std::string WideToUtf8(std::wstring_view text) {
  if (text.empty()) return std::string();
  const int inLength = CheckedLength(text.size());
  const int outLength =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), inLength, nullptr, 0, nullptr, nullptr);
  if (outLength <= 0) return std::string();
  std::string utf8(static_cast<std::size_t>(outLength), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), inLength, utf8.data(), outLength, nullptr, nullptr);
  return utf8;
}

}  // namespace velmora::platform
