// Files on POSIX: stdio streams. Paths are composed the Windows way, with
// '\' and '/' mixed, so every '\' becomes '/' here, at the boundary.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/file.h"

namespace velmora::platform {

namespace {

std::string SystemPath(const std::string& path) {
  std::string result = path;
  for (char& c : result) {
    if (c == '\\') c = '/';
  }
  return result;
}

}  // namespace

struct File::Impl {
  std::FILE* stream = nullptr;

  ~Impl() {
    if (stream != nullptr) std::fclose(stream);
  }
};

std::unique_ptr<File> File::Open(const std::string& path, Mode mode) {
  const char* openMode = "rb";
  if (mode == Mode::kReadWrite) openMode = "r+b";
  if (mode == Mode::kWrite) openMode = "wb";
  auto impl = std::make_unique<Impl>();
  impl->stream = std::fopen(SystemPath(path).c_str(), openMode);
  if (impl->stream == nullptr) return nullptr;
  // Reading a directory opens fine here but is no file to patch.
  struct stat status;
  if (fstat(fileno(impl->stream), &status) != 0 || S_ISDIR(status.st_mode)) return nullptr;
  return std::unique_ptr<File>(new File(std::move(impl)));
}

File::File(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

File::~File() = default;

std::optional<std::uint64_t> File::Length() {
  if (m_impl->stream == nullptr) return std::nullopt;
  struct stat status;
  if (fstat(fileno(m_impl->stream), &status) != 0 || status.st_size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_size);
}

std::size_t File::Read(void* buffer, std::size_t n) {
  if (m_impl->stream == nullptr || n == 0) return 0;
  return std::fread(buffer, 1, n, m_impl->stream);
}

bool File::Write(const void* data, std::size_t n) {
  if (m_impl->stream == nullptr) return false;
  if (n == 0) return true;
  return std::fwrite(data, 1, n, m_impl->stream) == n;
}

bool File::SeekRelative(std::int64_t offset) {
  if (m_impl->stream == nullptr) return false;
  const off_t systemOffset = static_cast<off_t>(offset);
  if (static_cast<std::int64_t>(systemOffset) != offset) return false;
  return fseeko(m_impl->stream, systemOffset, SEEK_CUR) == 0;
}

bool File::Flush() {
  if (m_impl->stream == nullptr) return false;
  // A seek flushes buffered writes too, and its failure is not looked at by
  // every caller; the stream's error indicator keeps it.
  const bool flushed = std::fflush(m_impl->stream) == 0;
  return flushed && std::ferror(m_impl->stream) == 0;
}

bool File::SetLength(std::uint64_t length) {
  if (m_impl->stream == nullptr) return false;
  // The buffer must reach the file before the file changes size under it.
  if (!Flush()) return false;
  const off_t systemLength = static_cast<off_t>(length);
  if (systemLength < 0 || static_cast<std::uint64_t>(systemLength) != length) return false;
  return ftruncate(fileno(m_impl->stream), systemLength) == 0;
}

bool File::Close() {
  if (m_impl->stream == nullptr) return false;
  std::FILE* stream = m_impl->stream;
  m_impl->stream = nullptr;
  const bool clean = std::ferror(stream) == 0;
  return (std::fclose(stream) == 0) && clean;
}

bool CreateOneDirectory(const std::string& path) {
  return mkdir(SystemPath(path).c_str(), 0777) == 0;
}

bool SetNormalAttributes(const std::string& path) {
  const std::string systemPath = SystemPath(path);
  struct stat status;
  if (stat(systemPath.c_str(), &status) != 0) return false;
  if ((status.st_mode & S_IWUSR) != 0) return true;
  return chmod(systemPath.c_str(), (status.st_mode & 07777) | S_IWUSR) == 0;
}

bool PathExists(const std::string& path) {
  struct stat status;
  return lstat(SystemPath(path).c_str(), &status) == 0;
}

std::optional<std::string> CurrentDirectory() {
  std::vector<char> buffer(256);
  for (;;) {
    if (getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
    if (errno != ERANGE) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

std::string PackageNameToUtf8(const std::string& name) { return name; }

}  // namespace velmora::platform
