// Files on POSIX: buffered streams of our own over descriptors. Paths are
// composed the Windows way, with '\' and '/' mixed; the separators the
// program itself puts into a path (a package's Name, the suffixes it
// appends) become '/' where it composes them (SystemSeparators). A path
// reaches the system as it is: on POSIX '\' is an ordinary character of a
// name, also in the folder the user chose.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/file.h"
#include "platform/system_calls_posix.h"

namespace velmora::platform {

namespace {

// open is variadic, the table's entry is not.
int OpenCall(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int FcntlCall(int fd, int command, int argument) { return ::fcntl(fd, command, argument); }

constexpr SystemCalls kRealCalls = {
    .open = OpenCall,
    .close = ::close,
    .fstat = ::fstat,
    .fcntl = FcntlCall,
    .pread = ::pread,
    .pwrite = ::pwrite,
    .lseek = ::lseek,
    .ftruncate = ::ftruncate,
    .fsync = ::fsync,
    .syncfs = ::syncfs,
    .rename = ::rename,
};

SystemCalls g_calls = kRealCalls;

SystemCalls& Sys() { return g_calls; }

// Large writes go to the system in pieces of this size: one write of a
// whole section of hundreds of megabytes is several times slower on common
// file systems than the same bytes in pieces, which the page cache takes
// as they come. Reads are cut the same way, below the system's own limit
// of one call.
constexpr std::size_t kWritePiece = std::size_t{1} << 20;
constexpr std::size_t kReadPiece = std::size_t{1} << 30;

// A close that fails still frees the descriptor on Linux; trying again
// could close one that another thread was given meanwhile.
int CloseQuietly(int fd) { return Sys().close(fd); }

}  // namespace

SystemCalls& FileSystemCalls() { return g_calls; }

const SystemCalls& RealSystemCalls() { return kRealCalls; }

// Every file is a stream of our own over its descriptor, so that each call
// the layer makes goes through the table above. A MODI section writes many
// small chunks at scattered places: a seek only moves the position, writes
// that follow each other are gathered in one buffer, and each run of them
// reaches the file in one positioned write. An ADDF section is one large
// write, passed on in pieces.
struct File::Impl {
  static constexpr std::size_t kGatherLimit = 64 * 1024;

  int fd = -1;
  bool writable = false;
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
    if (fd >= 0) {
      FlushPending();
      CloseQuietly(fd);
    }
  }

  bool WriteAt(const unsigned char* data, std::size_t n, std::uint64_t at) {
    while (n > 0) {
      const ssize_t written =
          Sys().pwrite(fd, data, std::min(n, kWritePiece), static_cast<off_t>(at));
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) return Fail(errno);
      // Nothing taken and no reason given: the disk is full by all signs.
      if (written == 0) return Fail(ENOSPC);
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
    if (!writable) {
      failed = true;
      return Fail(EBADF);
    }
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
      const ssize_t r = Sys().pread(fd, buffer + got, std::min(n - got, kReadPiece),
                                    static_cast<off_t>(position + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) Fail(errno);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    position += got;
    return got;
  }
};

namespace {

int OpenFlags(File::Mode mode) {
  // Without O_NONBLOCK, opening a FIFO waits for its other end, for ever if
  // nobody comes.
  int flags = O_CLOEXEC | O_NONBLOCK;
  switch (mode) {
    case File::Mode::kRead:
      return flags | O_RDONLY;
    case File::Mode::kReadWrite:
      return flags | O_RDWR;
    case File::Mode::kWrite:
      return flags | O_WRONLY | O_CREAT | O_TRUNC;
    case File::Mode::kCreateNew:
      return flags | O_WRONLY | O_CREAT | O_EXCL;
  }
  return flags;
}

}  // namespace

namespace {

std::unique_ptr<File::Impl> OpenImpl(const std::string& path, File::Mode mode, int extraFlags,
                                     SystemError* error) {
  const auto refuse = [error](int code) -> std::unique_ptr<File::Impl> {
    if (error != nullptr) *error = SystemError::FromErrno(code);
    return nullptr;
  };
  // O_TRUNC is held back until the file is known to be a regular one: a
  // refused target is left as it was.
  const int flags = (OpenFlags(mode) & ~O_TRUNC) | extraFlags;
  int fd;
  do {
    fd = Sys().open(path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return refuse(errno);
  // The code is taken before the descriptor is closed, which may change errno.
  const auto closeAndRefuse = [&](int code) {
    CloseQuietly(fd);
    return refuse(code);
  };
  // Only a regular file is a package or a game file; a FIFO, a device or a
  // directory is refused as a file that cannot be opened (the layer's own
  // refusal, with no system reason but for a directory).
  struct stat status;
  if (Sys().fstat(fd, &status) != 0) return closeAndRefuse(errno);
  if (S_ISDIR(status.st_mode)) return closeAndRefuse(EISDIR);
  if (!S_ISREG(status.st_mode) || status.st_size < 0) return closeAndRefuse(0);
  const int current = Sys().fcntl(fd, F_GETFL, 0);
  if (current < 0 || Sys().fcntl(fd, F_SETFL, current & ~O_NONBLOCK) != 0) {
    return closeAndRefuse(errno);
  }
  std::uint64_t length = static_cast<std::uint64_t>(status.st_size);
  if (mode == File::Mode::kWrite && length != 0) {
    int cut;
    do {
      cut = Sys().ftruncate(fd, 0);
    } while (cut != 0 && errno == EINTR);
    if (cut != 0) return closeAndRefuse(errno);
    length = 0;
  }
  auto impl = std::make_unique<File::Impl>();
  impl->fd = fd;
  impl->writable = mode != File::Mode::kRead;
  impl->acceptedUpTo = length;
  if (impl->writable) impl->pending.reserve(File::Impl::kGatherLimit);
  return impl;
}

// The canonical form of an existing directory or file; empty when there is
// none.
std::string RealPath(const std::string& path) {
  const std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr),
                                                         &std::free);
  return real ? std::string(real.get()) : std::string();
}

bool IsBelow(const std::string& realRoot, const std::string& realPath) {
  if (realRoot == "/") return realPath.size() > 1 && realPath.front() == '/';
  return realPath.size() > realRoot.size() + 1 && realPath.starts_with(realRoot) &&
         realPath[realRoot.size()] == '/';
}

// Where the link at path leads when it ends below root: its canonical
// destination, or for a link to a name that does not exist yet the
// canonical folder of that name with the name appended. Empty when it leads
// elsewhere or cannot be told.
std::string LinkDestinationBelow(const std::string& root, const std::string& path) {
  const std::string realRoot = RealPath(root);
  if (realRoot.empty()) return std::string();
  std::string destination = RealPath(path);
  if (destination.empty()) {
    if (errno != ENOENT) return std::string();
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t n = readlink(path.c_str(), buffer.data(), buffer.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::string();
    std::string target(buffer.data(), static_cast<std::size_t>(n));
    if (target.front() != '/') {
      const std::size_t slash = path.rfind('/');
      target =
          (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/" + target;
    }
    const std::size_t slash = target.rfind('/');
    const std::string leaf = target.substr(slash + 1);
    if (leaf.empty() || leaf == "." || leaf == "..") return std::string();
    const std::string folder = RealPath(slash == 0 ? std::string("/") : target.substr(0, slash));
    if (folder.empty()) return std::string();
    destination = (folder == "/" ? std::string() : folder) + "/" + leaf;
  }
  return IsBelow(realRoot, destination) ? destination : std::string();
}

}  // namespace

std::unique_ptr<File> File::Open(const std::string& path, Mode mode, SystemError* error) {
  std::unique_ptr<Impl> impl = OpenImpl(path, mode, 0, error);
  if (!impl) return nullptr;
  return std::unique_ptr<File>(new File(std::move(impl)));
}

std::unique_ptr<File> File::OpenBelow(const std::string& root, const std::string& path, Mode mode,
                                      SystemError* error, std::string* opened) {
  // The final component is opened with O_NOFOLLOW: a link planted after
  // the look below is refused by the system instead of followed.
  std::string target = path;
  struct stat status;
  if (lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
    target = LinkDestinationBelow(root, path);
    if (target.empty()) {
      if (error != nullptr) *error = SystemError();
      return nullptr;
    }
  }
  std::unique_ptr<Impl> impl = OpenImpl(target, mode, O_NOFOLLOW, error);
  if (!impl) {
    // The system's word for a link met at O_NOFOLLOW names no reason a
    // player would understand; it is the same refusal as above.
    if (error != nullptr && *error == SystemError::FromErrno(ELOOP)) *error = SystemError();
    return nullptr;
  }
  if (opened != nullptr) *opened = target;
  return std::unique_ptr<File>(new File(std::move(impl)));
}

File::File(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

File::~File() = default;

std::optional<std::uint64_t> File::Length() {
  if (m_impl->fd < 0 || !m_impl->FlushPending()) return std::nullopt;
  struct stat status;
  if (Sys().fstat(m_impl->fd, &status) != 0) {
    m_impl->Fail(errno);
    return std::nullopt;
  }
  if (status.st_size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_size);
}

std::size_t File::Read(void* buffer, std::size_t n) {
  if (n == 0 || m_impl->fd < 0) return 0;
  return m_impl->Read(static_cast<unsigned char*>(buffer), n);
}

bool File::Write(const void* data, std::size_t n) {
  if (m_impl->fd < 0) return false;
  return n == 0 || m_impl->Write(static_cast<const unsigned char*>(data), n);
}

bool File::SeekRelative(std::int64_t offset) {
  if (m_impl->fd < 0) return false;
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
    if (Sys().lseek(m_impl->fd, static_cast<off_t>(moved), SEEK_SET) < 0) {
      return m_impl->Fail(errno);
    }
    m_impl->acceptedUpTo = moved;
  }
  m_impl->position = moved;
  return true;
}

bool File::Flush() {
  if (m_impl->fd < 0) return false;
  return m_impl->FlushPending();
}

bool File::Sync() {
  if (!Flush()) return false;
  int result;
  do {
    result = Sys().fsync(m_impl->fd);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return true;
  // The bytes that did not reach the disk are lost to this descriptor:
  // the file is not what it should be.
  m_impl->failed = true;
  return m_impl->Fail(errno);
}

bool File::SetLength(std::uint64_t length) {
  if (m_impl->fd < 0) return false;
  // The buffer must reach the file before the file changes size under it.
  if (!Flush()) return false;
  const off_t systemLength = static_cast<off_t>(length);
  if (systemLength < 0 || static_cast<std::uint64_t>(systemLength) != length) {
    return m_impl->Fail(EFBIG);
  }
  int result;
  do {
    result = Sys().ftruncate(m_impl->fd, systemLength);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return true;
  return m_impl->Fail(errno);
}

bool File::Close() {
  if (m_impl->fd < 0) return false;
  const bool flushed = m_impl->FlushPending();
  const int fd = m_impl->fd;
  m_impl->fd = -1;
  if (CloseQuietly(fd) != 0) {
    // Linux frees the descriptor even then; EINTR leaves it unknown
    // whether the last bytes arrived, which is no success either.
    return m_impl->Fail(errno);
  }
  return flushed;
}

SystemError File::LastError() const { return m_impl->lastError; }

bool RenameOver(const std::string& from, const std::string& to, SystemError* error) {
  if (Sys().rename(from.c_str(), to.c_str()) != 0) {
    if (error != nullptr) *error = SystemError::FromErrno(errno);
    return false;
  }
  const std::size_t slash = to.rfind('/');
  SyncDirectory(slash == std::string::npos ? std::string(".")
                                           : to.substr(0, slash == 0 ? 1 : slash));
  return true;
}

void CopyPermissions(const std::string& from, const std::string& to) {
  struct stat status;
  if (stat(from.c_str(), &status) == 0) chmod(to.c_str(), status.st_mode & 07777);
}

bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0; }

bool FileNamesIgnoreCase() { return false; }

namespace {

// Opens path (a file or a folder) for a flush and calls sync on it.
bool SyncOne(const std::string& path, int (*sync)(int), SystemError* error) {
  int fd;
  do {
    fd = Sys().open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *error = SystemError::FromErrno(errno);
    return false;
  }
  int result;
  do {
    result = sync(fd);
  } while (result != 0 && errno == EINTR);
  *error = result == 0 ? SystemError() : SystemError::FromErrno(errno);
  CloseQuietly(fd);
  return result == 0;
}

}  // namespace

bool SyncPaths(const std::vector<std::string>& paths, std::string* failedPath, SystemError* error) {
  // One syncfs per file system puts everything written there on the disk
  // at once: a package of thousands of small files costs one wait for the
  // disk instead of one per file. Where it fails, each path is flushed on
  // its own, which also tells which one is at fault.
  std::vector<dev_t> devices;
  bool whole = true;
  SystemError ignored;
  for (const std::string& path : paths) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) {
      whole = false;
      break;
    }
    if (std::find(devices.begin(), devices.end(), status.st_dev) != devices.end()) continue;
    devices.push_back(status.st_dev);
    if (!SyncOne(path, Sys().syncfs, &ignored)) {
      whole = false;
      break;
    }
  }
  if (whole) return true;
  for (const std::string& path : paths) {
    SystemError reason;
    if (SyncOne(path, Sys().fsync, &reason)) continue;
    if (failedPath != nullptr) *failedPath = path;
    if (error != nullptr) *error = reason;
    return false;
  }
  return true;
}

bool SyncDirectory(const std::string& path) {
  int fd;
  do {
    fd = Sys().open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  int result;
  do {
    result = Sys().fsync(fd);
  } while (result != 0 && errno == EINTR);
  CloseQuietly(fd);
  return result == 0;
}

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

std::string ShownPath(std::string_view path) { return std::string(path); }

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
