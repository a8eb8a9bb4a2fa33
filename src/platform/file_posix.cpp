// Files on POSIX: stdio streams, and a gathering stream for "r+b". Paths are composed the Windows
// way, with
// '\' and '/' mixed; the separators the program itself puts into a path (a package's Name, the
// suffixes it appends) become '/' where it composes them (SystemSeparators). A path reaches the
// system as it is: on POSIX '\' is an ordinary character of a name, also in the folder the user
// chose.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>
#include <vector>

#include "platform/file.h"

namespace velmora::platform {

namespace {

// Large writes go to the system in pieces of this size: one write of a
// whole section of hundreds of megabytes is several times slower on common
// file systems than the same bytes in pieces, which the page cache takes
// as they come.
constexpr std::size_t kWritePiece = std::size_t{1} << 20;

}  // namespace

// "rb" and "wb" files are stdio streams. A "r+b" file is a stream of our
// own over the descriptor: a MODI section writes many small chunks at
// scattered places, and a stdio stream open for reading and writing turns
// every relative seek into a flush, a seek and a read of the block around
// the new position. Here a seek only moves the position, writes that follow
// each other are gathered in one buffer, and each run of them reaches the
// file in one positioned write.
struct File::Impl {
  static constexpr std::size_t kGatherLimit = 64 * 1024;

  std::FILE* stream = nullptr;  // "rb", "wb"
  int fd = -1;                  // "r+b"
  std::uint64_t position = 0;
  std::uint64_t pendingStart = 0;
  std::vector<unsigned char> pending;
  // Positions up to here are known to be taken by the file system: the
  // length at opening, and the furthest move it accepted since.
  std::uint64_t acceptedUpTo = 0;
  bool failed = false;  // like a stream's error indicator: kept until closed
  SystemError lastError;

  // Records why a call failed; returns false for the caller to pass on.
  bool Fail(int code) {
    lastError = SystemError::FromErrno(code);
    return false;
  }

  ~Impl() {
    if (stream != nullptr) std::fclose(stream);
    if (fd >= 0) {
      FlushPending();
      ::close(fd);
    }
  }

  bool WriteAt(const unsigned char* data, std::size_t n, std::uint64_t at) {
    while (n > 0) {
      const ssize_t written = ::pwrite(fd, data, std::min(n, kWritePiece), static_cast<off_t>(at));
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) return Fail(errno);
      if (written == 0) return false;
      data += written;
      n -= static_cast<std::size_t>(written);
      at += static_cast<std::uint64_t>(written);
    }
    return true;
  }

  bool FlushPending() {
    if (pending.empty()) return !failed;
    if (!WriteAt(pending.data(), pending.size(), pendingStart)) failed = true;
    pending.clear();
    return !failed;
  }

  bool Write(const unsigned char* data, std::size_t n) {
    if (!pending.empty() && pendingStart + pending.size() == position &&
        pending.size() + n <= kGatherLimit) {
      pending.insert(pending.end(), data, data + n);
      position += n;
      return true;
    }
    if (!FlushPending()) return false;
    if (n >= kGatherLimit) {
      const bool written = WriteAt(data, n, position);
      if (!written) failed = true;
      position += n;
      return written;
    }
    pending.assign(data, data + n);
    pendingStart = position;
    position += n;
    return true;
  }

  std::size_t Read(unsigned char* buffer, std::size_t n) {
    if (!FlushPending()) return 0;
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd, buffer + got, n - got, static_cast<off_t>(position + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) Fail(errno);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    position += got;
    return got;
  }
};

std::unique_ptr<File> File::Open(const std::string& path, Mode mode, SystemError* error) {
  const auto refuse = [error](int code) -> std::unique_ptr<File> {
    if (error != nullptr) *error = SystemError::FromErrno(code);
    return nullptr;
  };
  // Without O_NONBLOCK, opening a FIFO waits for its other end, for ever if
  // nobody comes. Only a regular file is a package or a game file; a FIFO,
  // a device or a directory is refused as a file that cannot be opened (the
  // layer's own refusal, with no system reason but for a directory).
  int flags = O_CLOEXEC | O_NONBLOCK;
  if (mode == Mode::kRead) flags |= O_RDONLY;
  if (mode == Mode::kReadWrite) flags |= O_RDWR;
  if (mode == Mode::kWrite) flags |= O_WRONLY | O_CREAT | O_TRUNC;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return refuse(errno);
  // The code is taken before the descriptor is closed, which may change errno.
  const auto closeAndRefuse = [&](int code) {
    ::close(fd);
    return refuse(code);
  };
  struct stat status;
  if (fstat(fd, &status) != 0) return closeAndRefuse(errno);
  if (S_ISDIR(status.st_mode)) return closeAndRefuse(EISDIR);
  if (!S_ISREG(status.st_mode) || status.st_size < 0) return closeAndRefuse(0);
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) return closeAndRefuse(errno);
  auto impl = std::make_unique<Impl>();
  if (mode == Mode::kReadWrite) {
    impl->fd = fd;
    impl->acceptedUpTo = static_cast<std::uint64_t>(status.st_size);
    impl->pending.reserve(Impl::kGatherLimit);
  } else {
    impl->stream = fdopen(fd, mode == Mode::kWrite ? "wb" : "rb");
    if (impl->stream == nullptr) return closeAndRefuse(errno);
  }
  return std::unique_ptr<File>(new File(std::move(impl)));
}

File::File(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

File::~File() = default;

std::optional<std::uint64_t> File::Length() {
  int fd = m_impl->fd;
  if (m_impl->stream != nullptr) {
    fd = fileno(m_impl->stream);
  } else if (fd < 0 || !m_impl->FlushPending()) {
    return std::nullopt;
  }
  struct stat status;
  if (fstat(fd, &status) != 0) {
    m_impl->Fail(errno);
    return std::nullopt;
  }
  if (status.st_size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_size);
}

std::size_t File::Read(void* buffer, std::size_t n) {
  if (n == 0) return 0;
  if (m_impl->fd >= 0) return m_impl->Read(static_cast<unsigned char*>(buffer), n);
  if (m_impl->stream == nullptr) return 0;
  const std::size_t got = std::fread(buffer, 1, n, m_impl->stream);
  // A short read at the end of the file has no system cause.
  if (got < n && std::ferror(m_impl->stream) != 0) m_impl->Fail(errno);
  return got;
}

bool File::Write(const void* data, std::size_t n) {
  if (m_impl->fd >= 0) {
    return n == 0 || m_impl->Write(static_cast<const unsigned char*>(data), n);
  }
  if (m_impl->stream == nullptr) return false;
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (n > 0) {
    const std::size_t piece = std::min(n, kWritePiece);
    if (std::fwrite(bytes, 1, piece, m_impl->stream) != piece) return m_impl->Fail(errno);
    bytes += piece;
    n -= piece;
  }
  return true;
}

bool File::SeekRelative(std::int64_t offset) {
  if (m_impl->fd >= 0) {
    // Only the position moves; a position before the start is refused, as
    // the system refuses it.
    const std::uint64_t position = m_impl->position;
    if (offset < 0 && static_cast<std::uint64_t>(-(offset + 1)) + 1 > position) {
      return m_impl->Fail(EINVAL);
    }
    const std::uint64_t moved = position + static_cast<std::uint64_t>(offset);
    if (offset > 0 && moved > static_cast<std::uint64_t>(INT64_MAX)) return m_impl->Fail(EOVERFLOW);
    // Writes go to explicit positions, so the descriptor's own offset is
    // free to ask the file system once whether it takes a new furthest one
    // (beyond its largest file size it does not).
    if (moved > m_impl->acceptedUpTo) {
      if (lseek(m_impl->fd, static_cast<off_t>(moved), SEEK_SET) < 0) return m_impl->Fail(errno);
      m_impl->acceptedUpTo = moved;
    }
    m_impl->position = moved;
    return true;
  }
  if (m_impl->stream == nullptr) return false;
  const off_t systemOffset = static_cast<off_t>(offset);
  if (static_cast<std::int64_t>(systemOffset) != offset) return m_impl->Fail(EOVERFLOW);
  if (fseeko(m_impl->stream, systemOffset, SEEK_CUR) == 0) return true;
  return m_impl->Fail(errno);
}

bool File::Flush() {
  if (m_impl->fd >= 0) return m_impl->FlushPending();
  if (m_impl->stream == nullptr) return false;
  // A seek flushes buffered writes too, and its failure is not looked at by
  // every caller; the stream's error indicator keeps it.
  if (std::fflush(m_impl->stream) != 0) return m_impl->Fail(errno);
  return std::ferror(m_impl->stream) == 0;
}

bool File::SetLength(std::uint64_t length) {
  if (m_impl->stream == nullptr && m_impl->fd < 0) return false;
  // The buffer must reach the file before the file changes size under it.
  if (!Flush()) return false;
  const off_t systemLength = static_cast<off_t>(length);
  if (systemLength < 0 || static_cast<std::uint64_t>(systemLength) != length) {
    return m_impl->Fail(EFBIG);
  }
  const int fd = m_impl->fd >= 0 ? m_impl->fd : fileno(m_impl->stream);
  if (ftruncate(fd, systemLength) == 0) return true;
  return m_impl->Fail(errno);
}

bool File::Close() {
  if (m_impl->fd >= 0) {
    const bool flushed = m_impl->FlushPending();
    const int fd = m_impl->fd;
    m_impl->fd = -1;
    if (::close(fd) != 0) return m_impl->Fail(errno);
    return flushed;
  }
  if (m_impl->stream == nullptr) return false;
  std::FILE* stream = m_impl->stream;
  m_impl->stream = nullptr;
  const bool clean = std::ferror(stream) == 0;
  if (std::fclose(stream) != 0) return m_impl->Fail(errno);
  return clean;
}

SystemError File::LastError() const { return m_impl->lastError; }

bool CreateOneDirectory(const std::string& path) { return mkdir(path.c_str(), 0777) == 0; }

void CreateDirectoriesOnTheWay(const std::string& path, const std::vector<std::size_t>& ends) {
  // One copy of the path, cut off in place for each directory, so that our
  // own work stays linear in the path's length however many there are.
  std::string text = path;
  for (const std::size_t end : ends) {
    if (end >= text.size()) break;
    const char kept = text[end];
    text[end] = '\0';
    const bool made = mkdir(text.c_str(), 0777) == 0;
    text[end] = kept;
    // A directory that is not there now keeps every deeper one from being
    // made: nothing more can be created on this way.
    if (!made && errno != EEXIST) break;
  }
}

bool SetNormalAttributes(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return false;
  if ((status.st_mode & S_IWUSR) != 0) return true;
  return chmod(path.c_str(), (status.st_mode & 07777) | S_IWUSR) == 0;
}

bool PathExists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

char DirectorySeparator() { return '/'; }

std::string SystemSeparators(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c == '\\') c = '/';
  }
  return result;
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

std::string SystemErrorText(SystemError error) {
  if (error.source == SystemError::Source::kErrno) {
    return std::generic_category().message(static_cast<int>(error.code));
  }
  if (error.source == SystemError::Source::kWindows)
    return "Windows error " + std::to_string(error.code);
  return std::string();
}

}  // namespace velmora::platform
