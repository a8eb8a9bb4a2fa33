// Files on Windows: the C run-time's buffered streams, opened by UTF-16 path.
// Windows takes both '\' and '/' as separators, so composed paths cross
// unchanged apart from the conversion.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <sys/stat.h>
#include <vector>

#include "platform/file.h"
#include "platform/page_run.h"
#include "platform/wide_text_win.h"

namespace velmora::platform {

struct File::Impl {
  std::FILE* stream = nullptr;
  // A C stream must be flushed or positioned between reading and writing;
  // callers of File may mix them freely, so the switch is made here.
  enum class Last { kNone, kRead, kWrite };
  Last last = Last::kNone;
  SystemError lastError;

  // Records why a run-time call failed; returns false for the caller to
  // pass on.
  bool Fail(int code) {
    lastError = SystemError::FromErrno(code);
    return false;
  }

  void SwitchTo(Last next) {
    if (last != Last::kNone && last != next) _fseeki64(stream, 0, SEEK_CUR);
    last = next;
  }

  ~Impl() {
    if (stream != nullptr) std::fclose(stream);
  }
};

namespace {

// The C run-time's number for the Windows errors a file operation meets
// every day, so that both file layers report them alike; any other keeps
// its Windows code.
SystemError FromWindowsError(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_DRIVE:
      return SystemError::FromErrno(ENOENT);
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return SystemError::FromErrno(EACCES);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return SystemError::FromErrno(EEXIST);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return SystemError::FromErrno(ENOSPC);
    default:
      return SystemError::FromWindows(code);
  }
}

struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// The path Windows reaches through handle, links and junctions resolved;
// empty when it cannot be told.
std::wstring FinalPath(HANDLE handle) {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()), 0);
    if (length == 0) return std::wstring();
    if (length < buffer.size()) return std::wstring(buffer.data(), length);
    buffer.resize(length + 1);
  }
}

// True when file, a final path, is known to lie outside the folder root
// names (or is root itself, unless rootItself allows it). A path the system
// cannot tell is let through: refusing it would
// stop every update on such a system, for links that are rare there.
bool LeadsOutside(const std::string& root, const std::wstring& file, bool rootItself) {
  const UniqueHandle folder(CreateFileW(
      Utf8ToWide(root).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (folder.get() == INVALID_HANDLE_VALUE) return false;
  std::wstring prefix = FinalPath(folder.get());
  if (prefix.empty() || file.empty()) return false;
  if (prefix.back() != L'\\') prefix += L'\\';
  // A part of a path may be the folder itself ("./a.dat"), a file never.
  if (rootItself && file.size() + 1 == prefix.size() &&
      CompareStringOrdinal(file.c_str(), static_cast<int>(file.size()), prefix.c_str(),
                           static_cast<int>(file.size()), TRUE) == CSTR_EQUAL) {
    return false;
  }
  if (file.size() <= prefix.size()) return true;
  // Windows names are compared without regard to letter case.
  return CompareStringOrdinal(file.c_str(), static_cast<int>(prefix.size()), prefix.c_str(),
                              static_cast<int>(prefix.size()), TRUE) != CSTR_EQUAL;
}

// The full path of a path as Windows composes it, for comparing with a
// final path; empty when it cannot be told.
std::wstring FullPath(const std::wstring& path) {
  const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return std::wstring();
  std::vector<wchar_t> buffer(needed);
  const DWORD length = GetFullPathNameW(path.c_str(), needed, buffer.data(), nullptr);
  if (length == 0 || length >= needed) return std::wstring();
  return std::wstring(buffer.data(), length);
}

bool SameText(const std::wstring& a, const std::wstring& b) {
  return a.size() == b.size() &&
         CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// True when final, the final path of composed, is composed itself: no link
// or junction was met on the way.
bool NoLinkMet(const std::wstring& final, const std::wstring& composed) {
  std::wstring plain = final;
  if (plain.starts_with(L"\\\\?\\UNC\\")) {
    plain = L"\\\\" + plain.substr(8);
  } else if (plain.starts_with(L"\\\\?\\")) {
    plain = plain.substr(4);
  }
  const std::wstring full = FullPath(composed);
  return !final.empty() && !full.empty() && SameText(plain, full);
}

// Whether the final path of composed (root followed by a Name) lies below
// root. Where no link was met, composed itself says so, without asking the
// system about root: the common case costs no more than the open.
bool StaysBelow(const std::string& root, const std::wstring& final, const std::wstring& composed,
                bool rootItself) {
  if (NoLinkMet(final, composed)) {
    std::wstring prefix = FullPath(Utf8ToWide(root));
    const std::wstring full = FullPath(composed);
    if (!prefix.empty() && prefix.back() != L'\\') prefix += L'\\';
    if (rootItself && full.size() + 1 == prefix.size() &&
        SameText(full, prefix.substr(0, full.size()))) {
      return true;
    }
    return !prefix.empty() && full.size() > prefix.size() &&
           SameText(full.substr(0, prefix.size()), prefix);
  }
  return !LeadsOutside(root, final, rootItself);
}

// Opens path as the C run-time would for the mode, by way of CreateFileW:
// the file's type is checked before a "wb" target is cut, so that a FIFO,
// a device or a file outside root (when given) is refused as it is.
std::unique_ptr<File::Impl> OpenImpl(const std::string& path, File::Mode mode,
                                     const std::string* root, SystemError* error,
                                     std::string* opened) {
  const auto refuse = [error](SystemError reason) -> std::unique_ptr<File::Impl> {
    if (error != nullptr) *error = reason;
    return nullptr;
  };
  const std::wstring wide = Utf8ToWide(path);
  // A file that is to be made is looked at before, so that nothing is made
  // through a folder that leads out; the file opened is looked at below.
  if (root != nullptr && mode != File::Mode::kRead && mode != File::Mode::kReadWrite &&
      GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES && !PathBelow(*root, path)) {
    return refuse(SystemError());
  }
  DWORD access = GENERIC_READ | GENERIC_WRITE;
  DWORD disposition = OPEN_EXISTING;
  int flags = _O_BINARY | _O_RDWR;
  const char* streamMode = "r+b";
  if (mode == File::Mode::kRead) {
    access = GENERIC_READ;
    flags = _O_BINARY | _O_RDONLY;
    streamMode = "rb";
  } else if (mode == File::Mode::kWrite || mode == File::Mode::kCreateNew) {
    disposition = mode == File::Mode::kWrite ? OPEN_ALWAYS : CREATE_NEW;
    streamMode = "wb";
  }
  UniqueHandle handle(CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (handle.get() == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // A directory opens only with backup semantics; say what it is.
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return refuse(SystemError::FromErrno(EACCES));
    }
    return refuse(FromWindowsError(code));
  }
  // A pipe (a FIFO under Wine) would take the bytes and keep none, or hold
  // the read for ever: no package or game file. Devices are reached only
  // by their reserved names, which no Name may hold, and the Wine tests
  // use Linux's full device as a disk that takes nothing.
  const DWORD type = GetFileType(handle.get());
  if (type == FILE_TYPE_PIPE || type == FILE_TYPE_UNKNOWN) return refuse(SystemError());
  std::string openedPath = path;
  if (root != nullptr) {
    const std::wstring final = FinalPath(handle.get());
    if (!StaysBelow(*root, final, wide, false)) return refuse(SystemError());
    // The file itself, wherever a link led: Wine shows a Linux link as an
    // ordinary file, so the final path is taken whenever there is one.
    if (!final.empty()) openedPath = WideToUtf8(final);
  }
  // Cut only what has a length: Wine refuses even a cut to zero on a full
  // file system, where a new empty file is still made.
  LARGE_INTEGER size{};
  if (mode == File::Mode::kWrite && GetFileSizeEx(handle.get(), &size) != 0 && size.QuadPart != 0 &&
      SetEndOfFile(handle.get()) == 0) {
    return refuse(FromWindowsError(GetLastError()));
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), flags);
  if (fd < 0) return refuse(SystemError::FromErrno(errno));
  handle.release();
  std::FILE* stream = _fdopen(fd, streamMode);
  if (stream == nullptr) {
    const int code = errno;
    _close(fd);
    return refuse(SystemError::FromErrno(code));
  }
  auto impl = std::make_unique<File::Impl>();
  impl->stream = stream;
  if (opened != nullptr) *opened = openedPath;
  return impl;
}

}  // namespace

std::unique_ptr<File> File::Open(const std::string& path, Mode mode, SystemError* error) {
  std::unique_ptr<Impl> impl = OpenImpl(path, mode, nullptr, error, nullptr);
  if (!impl) return nullptr;
  return std::unique_ptr<File>(new File(std::move(impl)));
}

std::unique_ptr<File> File::OpenBelow(const std::string& root, const std::string& path, Mode mode,
                                      SystemError* error, std::string* opened) {
  std::unique_ptr<Impl> impl = OpenImpl(path, mode, &root, error, opened);
  if (!impl) return nullptr;
  return std::unique_ptr<File>(new File(std::move(impl)));
}

File::File(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

File::~File() = default;

std::optional<std::uint64_t> File::Length() {
  if (m_impl->stream == nullptr) return std::nullopt;
  struct _stat64 status;
  if (_fstat64(_fileno(m_impl->stream), &status) != 0) {
    m_impl->Fail(errno);
    return std::nullopt;
  }
  if (status.st_size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_size);
}

std::size_t File::Read(void* buffer, std::size_t n) {
  if (m_impl->stream == nullptr || n == 0) return 0;
  m_impl->SwitchTo(Impl::Last::kRead);
  const std::size_t got = std::fread(buffer, 1, n, m_impl->stream);
  // A short read at the end of the file has no system cause.
  if (got < n && std::ferror(m_impl->stream) != 0) m_impl->Fail(errno);
  return got;
}

bool File::Write(const void* data, std::size_t n) {
  if (m_impl->stream == nullptr) return false;
  if (n == 0) return true;
  m_impl->SwitchTo(Impl::Last::kWrite);
  // Large writes reach the system in pieces of about a megabyte, which the
  // file cache takes faster than one call of hundreds of megabytes.
  constexpr std::size_t kWritePiece = std::size_t{1} << 20;
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (n > 0) {
    const std::size_t piece = n < kWritePiece ? n : kWritePiece;
    if (std::fwrite(bytes, 1, piece, m_impl->stream) != piece) return m_impl->Fail(errno);
    bytes += piece;
    n -= piece;
  }
  return true;
}

bool File::SeekRelative(std::int64_t offset) {
  if (m_impl->stream == nullptr) return false;
  // The C run-time forgets where the stream stood when a seek before the
  // start fails, so such a move is refused here and the position kept.
  const __int64 current = _ftelli64(m_impl->stream);
  if (current < 0) return m_impl->Fail(errno);
  if (offset < 0 ? offset < -current : offset > INT64_MAX - current) return m_impl->Fail(EINVAL);
  m_impl->last = Impl::Last::kNone;
  if (_fseeki64(m_impl->stream, current + offset, SEEK_SET) == 0) return true;
  return m_impl->Fail(errno);
}

bool File::Flush() {
  if (m_impl->stream == nullptr) return false;
  m_impl->last = Impl::Last::kNone;
  // A seek flushes buffered writes too and the run-time drops a failure
  // there; only the stream's error indicator keeps it.
  if (std::fflush(m_impl->stream) != 0) return m_impl->Fail(errno);
  return std::ferror(m_impl->stream) == 0;
}

bool File::Sync() {
  if (!Flush()) return false;
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(m_impl->stream)));
  if (FlushFileBuffers(handle) != 0) return true;
  m_impl->lastError = FromWindowsError(GetLastError());
  return false;
}

bool File::SetLength(std::uint64_t length) {
  if (m_impl->stream == nullptr) return false;
  if (length > static_cast<std::uint64_t>(INT64_MAX)) return m_impl->Fail(EFBIG);
  // The stream's buffer must reach the file before the file changes size
  // under it.
  if (!Flush()) return false;
  const errno_t result = _chsize_s(_fileno(m_impl->stream), static_cast<__int64>(length));
  return result == 0 || m_impl->Fail(result);
}

bool File::Close() {
  if (m_impl->stream == nullptr) return false;
  std::FILE* stream = m_impl->stream;
  m_impl->stream = nullptr;
  // The run-time's fclose returns 0 even when its own final flush failed:
  // the buffer is flushed here first and the error indicator read after.
  const bool flushed = std::fflush(stream) == 0;
  const bool clean = std::ferror(stream) == 0;
  if (!flushed) m_impl->Fail(errno);
  const bool closed = std::fclose(stream) == 0;
  if (!closed && flushed) m_impl->Fail(errno);
  return closed && flushed && clean;
}

SystemError File::LastError() const { return m_impl->lastError; }

struct ReadAtFile::Impl {
  UniqueHandle handle;
};

ReadAtFile::ReadAtFile(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
ReadAtFile::~ReadAtFile() = default;

std::unique_ptr<ReadAtFile> ReadAtFile::Open(const std::string& path, SystemError* error) {
  // Others may read the file meanwhile, as the game's own tools do; a
  // writer would change what the hash was taken over.
  UniqueHandle handle(CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (handle.get() == INVALID_HANDLE_VALUE) {
    if (error != nullptr) *error = FromWindowsError(GetLastError());
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->handle = std::move(handle);
  return std::unique_ptr<ReadAtFile>(new ReadAtFile(std::move(impl)));
}

struct MappedFile::Impl {
  const void* view = nullptr;
  ~Impl() {
    if (view != nullptr) UnmapViewOfFile(view);
  }
};

MappedFile::MappedFile(std::unique_ptr<Impl> impl, std::span<const unsigned char> bytes)
    : m_impl(std::move(impl)), m_bytes(bytes) {}
MappedFile::~MappedFile() = default;

std::unique_ptr<MappedFile> MappedFile::Open(const std::string& path, SystemError* error) {
  const auto fail = [error](DWORD code) -> std::unique_ptr<MappedFile> {
    if (error != nullptr) *error = FromWindowsError(code);
    return nullptr;
  };
  // While it is mapped, no one may write to the file or cut it shorter.
  const UniqueHandle file(CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return fail(GetLastError());
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size)) return fail(GetLastError());
  auto impl = std::make_unique<Impl>();
  // An empty file cannot be mapped.
  if (size.QuadPart == 0) return std::unique_ptr<MappedFile>(new MappedFile(std::move(impl), {}));
  // The view keeps the file and its mapping object open once both
  // handles are closed.
  const UniqueHandle mapping(CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (mapping == nullptr) return fail(GetLastError());
  const void* view = MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0);
  if (view == nullptr) return fail(GetLastError());
  impl->view = view;
  const std::span<const unsigned char> bytes(static_cast<const unsigned char*>(view),
                                             static_cast<std::size_t>(size.QuadPart));
  return std::unique_ptr<MappedFile>(new MappedFile(std::move(impl), bytes));
}

void MappedFile::Release(std::span<const unsigned char> bytes) const {
  if (m_bytes.empty()) return;
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  const auto base = reinterpret_cast<std::uintptr_t>(m_bytes.data());
  const PageRun run =
      WholePagesOf(std::max(reinterpret_cast<std::uintptr_t>(bytes.data()), base),
                   std::min(reinterpret_cast<std::uintptr_t>(bytes.data()) + bytes.size(),
                            base + m_bytes.size()),
                   system.dwPageSize);
  // VirtualUnlock on pages that were never locked takes them out of the
  // working set (and reports "not locked", which is no failure here); the
  // standby list keeps them for a later touch.
  if (run.length != 0) VirtualUnlock(reinterpret_cast<void*>(run.address), run.length);
}

std::optional<std::uint64_t> ReadAtFile::Length() {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(m_impl->handle.get(), &size)) {
    m_lastError = FromWindowsError(GetLastError());
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::size_t ReadAtFile::ReadAt(std::uint64_t offset, void* buffer, std::size_t n) {
  // Pieces below ReadFile's limit of one call.
  constexpr std::size_t kReadPiece = std::size_t{1} << 30;
  std::size_t done = 0;
  auto* out = static_cast<unsigned char*>(buffer);
  while (done < n) {
    const std::uint64_t at = offset + done;
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min(n - done, kReadPiece));
    if (!ReadFile(m_impl->handle.get(), out + done, want, &got, &where)) {
      if (GetLastError() != ERROR_HANDLE_EOF) m_lastError = FromWindowsError(GetLastError());
      break;
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

std::unique_ptr<StagedFile> StagedFile::Create(const std::string& temporary,
                                               const std::string& destination, SystemError* error) {
  std::unique_ptr<File> file = File::Open(temporary, File::Mode::kCreateNew, error);
  const std::wstring wide = Utf8ToWide(temporary);
  const DWORD attributes = file ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    // A leftover goes, also a read-only one; a folder stays and makes the
    // creation fail.
    SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(wide.c_str());
    file = File::Open(temporary, File::Mode::kCreateNew, error);
  }
  if (!file) return nullptr;
  return std::unique_ptr<StagedFile>(new StagedFile(temporary, destination, std::move(file)));
}

StagedFile::~StagedFile() {
  if (m_placed) return;
  m_file.reset();
  DeleteFileW(Utf8ToWide(m_path).c_str());
}

bool StagedFile::Finish(SystemError* error) {
  if (!m_file->Close()) {
    if (error != nullptr) *error = m_file->LastError();
    return false;
  }
  // Attributes that say how the game treats the file; read-only is left
  // off, as a target patched in place is left writable.
  constexpr DWORD kKept =
      FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  const DWORD old = GetFileAttributesW(Utf8ToWide(m_destination).c_str());
  if (old != INVALID_FILE_ATTRIBUTES && (old & kKept) != 0 &&
      SetFileAttributesW(Utf8ToWide(m_path).c_str(), old & kKept) == 0) {
    if (error != nullptr) *error = FromWindowsError(GetLastError());
    return false;
  }
  return true;
}

bool StagedFile::Place(SystemError* error) {
  if (!RenameOver(m_path, m_destination, error)) return false;
  m_placed = true;
  return true;
}

bool RenameOver(const std::string& from, const std::string& to, SystemError* error) {
  const std::wstring wideFrom = Utf8ToWide(from);
  const std::wstring wideTo = Utf8ToWide(to);
  // Write-through: the rename is on the disk when the call returns.
  const auto move = [&] {
    return MoveFileExW(wideFrom.c_str(), wideTo.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  };
  if (move()) return true;
  DWORD code = GetLastError();
  // MoveFileExW refuses to replace a read-only file.
  const DWORD attributes = GetFileAttributesW(wideTo.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
      SetFileAttributesW(wideTo.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY}) != 0) {
    if (move()) return true;
    code = GetLastError();
  }
  if (error != nullptr) *error = FromWindowsError(code);
  return false;
}

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

std::optional<std::string> PathBelow(const std::string& root, const std::string& path) {
  // Windows follows links and junctions itself: the deepest part of path
  // that exists is opened and its final path looked at. That is most often
  // path or its folder; else it is found from root down, part by part, so
  // that a Name of many parts costs no more than the parts that are there.
  const auto exists = [&path](std::size_t end) {
    return GetFileAttributesW(Utf8ToWide(path.substr(0, end)).c_str()) != INVALID_FILE_ATTRIBUTES;
  };
  std::size_t existing = root.size();
  std::size_t folder = path.size();
  while (folder > root.size() && !IsSeparator(path[folder - 1])) --folder;
  if (exists(path.size())) {
    existing = path.size();
  } else if (folder > root.size() + 1 && exists(folder - 1)) {
    existing = folder - 1;
  } else {
    for (std::size_t at = root.size(); at < path.size();) {
      std::size_t end = at;
      while (end < path.size() && !IsSeparator(path[end])) ++end;
      if (end > at) {
        if (!exists(end)) break;
        existing = end;
      }
      at = end + 1;
    }
  }
  if (existing <= root.size()) return path;
  const std::wstring part = Utf8ToWide(path.substr(0, existing));
  const UniqueHandle handle(
      CreateFileW(part.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (handle.get() == INVALID_HANDLE_VALUE) return path;
  const std::wstring final = FinalPath(handle.get());
  if (!StaysBelow(root, final, part, true)) return std::nullopt;
  // Where no link was met, the path stays as it was composed.
  if (final.empty() || NoLinkMet(final, part)) return path;
  std::string rest = path.substr(existing);
  for (char& c : rest) {
    if (c == '/') c = '\\';
  }
  return WideToUtf8(final) + rest;
}

bool RemoveFile(const std::string& path) { return DeleteFileW(Utf8ToWide(path).c_str()) != 0; }

bool FileNamesIgnoreCase() { return true; }

bool SyncDirectory(const std::string&, SystemError*) { return true; }

bool SyncPaths(const std::vector<std::string>& paths, std::string* failedPath, SystemError* error) {
  // Folders are in the file system's journal; each file is flushed through
  // a handle of its own, which flushes what any handle wrote.
  for (const std::string& path : paths) {
    const std::wstring wide = Utf8ToWide(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      continue;
    }
    const UniqueHandle file(CreateFileW(wide.c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() != INVALID_HANDLE_VALUE && FlushFileBuffers(file.get()) != 0) continue;
    if (failedPath != nullptr) *failedPath = path;
    if (error != nullptr) *error = FromWindowsError(GetLastError());
    return false;
  }
  return true;
}

bool CreateOneDirectory(const std::string& path) {
  return CreateDirectoryW(Utf8ToWide(path).c_str(), nullptr) != 0;
}

bool RemoveEmptyDirectory(const std::string& path) {
  return RemoveDirectoryW(Utf8ToWide(path).c_str()) != 0;
}

std::vector<std::string> CreateDirectoriesOnTheWay(const std::string& root, const std::string& path,
                                                   const std::vector<std::size_t>& ends) {
  std::vector<std::string> made;
  if (ends.empty() || ends.back() >= path.size()) return made;
  // Where the deepest one is there, so is every one before it.
  const DWORD deepest = GetFileAttributesW(Utf8ToWide(path.substr(0, ends.back())).c_str());
  if (deepest != INVALID_FILE_ATTRIBUTES && (deepest & FILE_ATTRIBUTE_DIRECTORY) != 0) return made;
  // The folders that exist are looked at once, for the whole path: each one
  // made here is a real folder, so no deeper part can lead elsewhere.
  if (!PathBelow(root, path.substr(0, ends.back()))) return made;
  // Converted piece by piece, each piece once, and cut at separators, which
  // are single bytes in UTF-8 and single units in UTF-16.
  std::wstring directory;
  std::size_t converted = 0;
  for (const std::size_t end : ends) {
    if (end >= path.size() || end < converted) break;
    std::wstring piece = Utf8ToWide(std::string_view(path).substr(converted, end - converted));
    for (wchar_t& c : piece) {
      if (c == L'/') c = L'\\';
    }
    directory += piece;
    converted = end;
    // Windows refuses a directory path of MAX_PATH - 12 characters or more
    // to a program without the long-path opt-in, which this one has not.
    // Wine takes longer ones, at a cost per directory that grows with the
    // depth; the limit is kept here, so both end at the same place.
    if (directory.size() >= MAX_PATH - 12) break;
    if (CreateDirectoryW(directory.c_str(), nullptr) != 0) {
      made.push_back(WideToUtf8(directory));
    } else if (GetLastError() != ERROR_ALREADY_EXISTS) {
      // Not there now, so nothing deeper can be made.
      break;
    }
  }
  return made;
}

std::optional<std::uint64_t> FreeSpace(const std::string& path) {
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(Utf8ToWide(path).c_str(), &available, nullptr, nullptr)) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(available.QuadPart);
}

bool SetNormalAttributes(const std::string& path) {
  return SetFileAttributesW(Utf8ToWide(path).c_str(), FILE_ATTRIBUTE_NORMAL) != 0;
}

bool PathExists(const std::string& path) {
  return GetFileAttributesW(Utf8ToWide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::optional<std::string> CurrentDirectory() {
  // The directory may change between asking for the size and reading it;
  // try again until it fits.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD needed = GetCurrentDirectoryW(0, nullptr);
    if (needed == 0) return std::nullopt;
    std::vector<wchar_t> buffer(needed);
    const DWORD length = GetCurrentDirectoryW(needed, buffer.data());
    if (length == 0) return std::nullopt;
    if (length < needed) return WideToUtf8(std::wstring_view(buffer.data(), length));
  }
  return std::nullopt;
}

char DirectorySeparator() { return '\\'; }

std::string SystemSeparators(std::string_view text) { return std::string(text); }

std::string ShownPath(std::string_view path) {
  std::string shown(path);
  for (char& c : shown) {
    if (c == '/') c = '\\';
  }
  return shown;
}

std::string PackageNameToUtf8(const std::string& name) {
  return WideToUtf8(CodePageToWide(name, CP_ACP));
}

}  // namespace velmora::platform
