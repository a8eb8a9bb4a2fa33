// Staged files on Windows: handles opened by UTF-16 path, ReadFile with an
// OVERLAPPED offset for positioned reads, FlushFileBuffers for durability,
// and MoveFileExW, which replaces the target in one step and, with
// MOVEFILE_WRITE_THROUGH, returns only once the move is on the disk (so a
// folder needs no flush of its own).
#include <windows.h>

#include <algorithm>
#include <memory>

#include "platform/staged_file.h"
#include "platform/wide_text_win.h"

namespace velmora::platform {

namespace {

// Call it straight after the failing function: a further Windows call may overwrite the thread's
// last error.
SystemError LastWindowsError() { return SystemError::FromWindows(GetLastError()); }

}  // namespace

// The empty state is INVALID_HANDLE_VALUE, not null, because that is what CreateFileW returns on
// failure; after a failed Open the destructor therefore closes nothing.
struct ReadAtFile::Impl {
  HANDLE handle = INVALID_HANDLE_VALUE;
  ~Impl() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

ReadAtFile::ReadAtFile(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
ReadAtFile::~ReadAtFile() = default;

// Fails with a sharing violation while another handle has the file open for writing, since only
// read sharing is granted.
std::unique_ptr<ReadAtFile> ReadAtFile::Open(const std::string& path, SystemError* error) {
  auto impl = std::make_unique<Impl>();
  // Others may read the file meanwhile, as the game's own tools do; a
  // writer would change what the hash was taken over.
  impl->handle = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (impl->handle == INVALID_HANDLE_VALUE) {
    if (error != nullptr) *error = LastWindowsError();
    return nullptr;
  }
  return std::unique_ptr<ReadAtFile>(new ReadAtFile(std::move(impl)));
}

std::optional<std::uint64_t> ReadAtFile::Length() {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(m_impl->handle, &size)) {
    m_lastError = LastWindowsError();
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::size_t ReadAtFile::ReadAt(std::uint64_t offset, void* buffer, std::size_t n) {
  std::size_t done = 0;
  auto* out = static_cast<unsigned char*>(buffer);
  while (done < n) {
    const std::uint64_t at = offset + done;
    // Windows takes the 64-bit offset in two halves: at = 0x100000010 gives OffsetHigh 1 and
    // Offset 0x10. The handle is opened without FILE_FLAG_OVERLAPPED, so ReadFile finishes before
    // this local goes away.
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD got = 0;
    // The cap keeps the count within a DWORD however large n is; a 2.5 MiB read asks for 1 MiB, 1
    // MiB and then 0.5 MiB.
    const DWORD want = static_cast<DWORD>(std::min(n - done, kStagedPieceSize));
    if (!ReadFile(m_impl->handle, out + done, want, &got, &where)) {
      // A read that starts at or past the end fails with ERROR_HANDLE_EOF when an offset is given.
      // That is an ordinary end of file, so it is not recorded as an error.
      if (GetLastError() != ERROR_HANDLE_EOF) m_lastError = LastWindowsError();
      break;
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

struct DurableFile::Impl {
  HANDLE handle = INVALID_HANDLE_VALUE;
  ~Impl() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
  // Without an OVERLAPPED each write continues at the handle's own file position, so the pieces
  // land one after another; after a short write the loop sends the rest.
  bool WriteAll(const unsigned char* data, std::size_t n, SystemError* error) {
    while (n > 0) {
      DWORD written = 0;
      const DWORD piece = static_cast<DWORD>(std::min(n, kStagedPieceSize));
      // A call that succeeds but writes nothing counts as a failure too, or the loop would never
      // end; if it left no error code, a full disk is reported.
      if (!WriteFile(handle, data, piece, &written, nullptr) || written == 0) {
        *error = written == 0 && GetLastError() == 0 ? SystemError::FromWindows(ERROR_DISK_FULL)
                                                     : LastWindowsError();
        return false;
      }
      data += written;
      n -= written;
    }
    return true;
  }
};

// The buffer starts uninitialised; m_buffered tells how much of it is filled, and Drain() writes
// no more than that.
DurableFile::DurableFile(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl)),
      m_buffer(std::make_unique_for_overwrite<unsigned char[]>(kStagedPieceSize)) {}
DurableFile::~DurableFile() = default;

std::unique_ptr<DurableFile> DurableFile::Create(const std::string& path, SystemError* error) {
  auto impl = std::make_unique<Impl>();
  // Share mode 0 keeps everyone else from opening the file until the handle is closed.
  impl->handle = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (impl->handle == INVALID_HANDLE_VALUE) {
    if (error != nullptr) *error = LastWindowsError();
    return nullptr;
  }
  return std::unique_ptr<DurableFile>(new DurableFile(std::move(impl)));
}

bool DurableFile::WriteOut(const unsigned char* data, std::size_t n) {
  return m_impl->WriteAll(data, n, &m_lastError);
}

// Drain() comes first because the flush covers only bytes already handed to WriteFile. After an
// earlier failure the flush is skipped but the file is still closed, and m_lastError keeps the
// first reason.
bool DurableFile::Commit() {
  Drain();
  // A second call ends here with false, whatever the first one returned.
  if (m_impl->handle == INVALID_HANDLE_VALUE) return false;
  if (!m_failed && !FlushFileBuffers(m_impl->handle)) {
    m_lastError = LastWindowsError();
    m_failed = true;
  }
  const HANDLE handle = m_impl->handle;
  // Cleared before closing so that the destructor of Impl does not close the same handle again.
  m_impl->handle = INVALID_HANDLE_VALUE;
  if (!CloseHandle(handle) && !m_failed) {
    m_lastError = LastWindowsError();
    m_failed = true;
  }
  return !m_failed;
}

bool ReplaceWithFile(const std::string& from, const std::string& to, SystemError* error) {
  const std::wstring wideTo = Utf8ToWide(to);
  // MoveFileExW refuses to replace a read-only file.
  const DWORD attributes = GetFileAttributesW(wideTo.c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a missing target would
  // look read-only.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    SetFileAttributesW(wideTo.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
  }
  if (MoveFileExW(Utf8ToWide(from).c_str(), wideTo.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  if (error != nullptr) *error = LastWindowsError();
  return false;
}

void SyncFolder(const std::string&) {}

// The figure is what the calling user may use, so with disk quotas it can be lower than the
// volume's free space.
std::optional<std::uint64_t> FreeSpace(const std::string& path) {
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(Utf8ToWide(path).c_str(), &available, nullptr, nullptr)) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(available.QuadPart);
}

}  // namespace velmora::platform
