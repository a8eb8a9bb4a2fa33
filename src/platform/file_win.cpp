// Files on Windows: the C run-time's buffered streams, opened by UTF-16 path.
// Windows takes both '\' and '/' as separators, so composed paths cross
// unchanged apart from the conversion.
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <sys/stat.h>
#include <system_error>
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

std::unique_ptr<File> File::Open(const std::string& path, Mode mode, SystemError* error) {
  const wchar_t* wideMode = L"rb";
  if (mode == Mode::kReadWrite) wideMode = L"r+b";
  if (mode == Mode::kWrite) wideMode = L"wb";
  std::FILE* stream = _wfopen(Utf8ToWide(path).c_str(), wideMode);
  if (stream == nullptr) {
    if (error != nullptr) *error = SystemError::FromErrno(errno);
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->stream = stream;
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

std::string PackageNameToUtf8(const std::string& name) {
  return WideToUtf8(CodePageToWide(name, CP_ACP));
}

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

}  // namespace velmora::platform
