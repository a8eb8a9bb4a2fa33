// Files on Windows: the C run-time's buffered streams, opened by UTF-16 path.
// Windows takes both '\' and '/' as separators, so composed paths cross
// unchanged apart from the conversion.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <sys/stat.h>
#include <vector>

#include "platform/file.h"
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
// names. A path the system cannot tell is let through: refusing it would
// stop every update on such a system, for links that are rare there.
bool LeadsOutside(const std::string& root, const std::wstring& file) {
  const UniqueHandle folder(CreateFileW(
      Utf8ToWide(root).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (folder.get() == INVALID_HANDLE_VALUE) return false;
  std::wstring prefix = FinalPath(folder.get());
  if (prefix.empty() || file.empty()) return false;
  if (prefix.back() != L'\\') prefix += L'\\';
  if (file.size() <= prefix.size()) return true;
  // Windows names are compared without regard to letter case.
  return CompareStringOrdinal(file.c_str(), static_cast<int>(prefix.size()), prefix.c_str(),
                              static_cast<int>(prefix.size()), TRUE) != CSTR_EQUAL;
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
    if (LeadsOutside(*root, final)) return refuse(SystemError());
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

bool RenameOver(const std::string& from, const std::string& to, SystemError* error) {
  // Write-through: the rename is on the disk when the call returns.
  if (MoveFileExW(Utf8ToWide(from).c_str(), Utf8ToWide(to).c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0) {
    return true;
  }
  if (error != nullptr) *error = FromWindowsError(GetLastError());
  return false;
}

void CopyPermissions(const std::string&, const std::string&) {}

bool RemoveFile(const std::string& path) { return DeleteFileW(Utf8ToWide(path).c_str()) != 0; }

bool FileNamesIgnoreCase() { return true; }

bool SyncDirectory(const std::string&) { return true; }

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

void CreateDirectoriesOnTheWay(const std::string& path, const std::vector<std::size_t>& ends) {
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
    if (CreateDirectoryW(directory.c_str(), nullptr) == 0 &&
        GetLastError() != ERROR_ALREADY_EXISTS) {
      // Not there now, so nothing deeper can be made.
      break;
    }
  }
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
