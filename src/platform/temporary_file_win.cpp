// Temporary files on Windows: FILE_FLAG_DELETE_ON_CLOSE, so that the
// system removes the file when its handle closes, also when the process
// is ended; positioned reads and writes through OVERLAPPED offsets.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <utility>

#include "platform/temporary_file.h"
#include "platform/temporary_name.h"
#include "platform/wide_text_win.h"

namespace velmora::platform {

struct TemporaryFile::Impl {
  // CreateFileW reports failure with this value rather than null, so an Impl whose file was not
  // made closes nothing.
  HANDLE handle = INVALID_HANDLE_VALUE;
  ~Impl() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

TemporaryFile::TemporaryFile(std::unique_ptr<Impl> impl, std::string path)
    : m_impl(std::move(impl)), m_path(std::move(path)) {}

TemporaryFile::~TemporaryFile() = default;

std::unique_ptr<TemporaryFile> TemporaryFile::Create(const std::string& folder,
                                                     const std::string& prefix,
                                                     SystemError* error) {
  std::random_device seed;
  for (int attempt = 0;; ++attempt) {
    const std::string path = TemporaryFileName(folder, '\\', prefix, seed);
    auto impl = std::make_unique<Impl>();
    // Share mode 0 refuses other opens while the handle lives, and CREATE_NEW fails on a name
    // already taken instead of opening that file.
    impl->handle =
        CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (impl->handle == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      // Attempts 0 to 15 may move on to a new name; a clash on attempt 16, the seventeenth name,
      // is reported like any other failure.
      if (code == ERROR_FILE_EXISTS && attempt < 16) continue;
      if (error) *error = SystemError::FromWindows(code);
      return nullptr;
    }
    return std::unique_ptr<TemporaryFile>(new TemporaryFile(std::move(impl), path));
  }
}

bool TemporaryFile::Append(const void* data, std::size_t n) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (n > 0) {
    OVERLAPPED at{};
    // The 64-bit offset travels in two halves: 0x100000005 gives Offset 5 and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(m_size);
    at.OffsetHigh = static_cast<DWORD>(m_size >> 32);
    // WriteFile counts in a 32-bit DWORD, so a larger n goes in pieces of at most 1 GiB; 2.5 GiB
    // takes at least three calls.
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(m_impl->handle, bytes, piece, &wrote, &at) || wrote == 0) {
      m_lastError = SystemError::FromWindows(GetLastError());
      return false;
    }
    bytes += wrote;
    n -= wrote;
    // Advanced after each piece, so when a later piece fails, Size still counts those written and
    // the next Append continues behind them.
    m_size += wrote;
  }
  return true;
}

std::size_t TemporaryFile::ReadAt(std::uint64_t offset, void* buffer, std::size_t n) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t got = 0;
  while (got < n) {
    OVERLAPPED at{};
    const std::uint64_t from = offset + got;
    at.Offset = static_cast<DWORD>(from);
    at.OffsetHigh = static_cast<DWORD>(from >> 32);
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(n - got, 1u << 30));
    DWORD read = 0;
    if (!ReadFile(m_impl->handle, bytes + got, piece, &read, &at)) {
      const DWORD code = GetLastError();
      // A read that starts at or past the end fails with this code when an offset is given; that
      // is a short read, so m_lastError stays as it was.
      if (code != ERROR_HANDLE_EOF) m_lastError = SystemError::FromWindows(code);
      break;
    }
    if (read == 0) break;
    got += read;
  }
  return got;
}

}  // namespace velmora::platform
