// Staged files on POSIX: pread for the old file, a descriptor and fsync for
// the new one, rename(2), which replaces its target atomically, and fsync of
// the folder so that the rename itself survives a power loss.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/staged_file.h"
#include "platform/system_calls_posix.h"

namespace velmora::platform {

namespace {

int OpenRetrying(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

struct ReadAtFile::Impl {
  int fd = -1;
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

ReadAtFile::ReadAtFile(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
ReadAtFile::~ReadAtFile() = default;

std::unique_ptr<ReadAtFile> ReadAtFile::Open(const std::string& path, SystemError* error) {
  auto impl = std::make_unique<Impl>();
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never
  // come. Only a regular file is read; anything else is refused without a
  // system reason, as platform::File refuses it.
  impl->fd = OpenRetrying(path, O_RDONLY | O_NONBLOCK);
  if (impl->fd < 0) {
    if (error != nullptr) *error = SystemError::FromErrno(errno);
    return nullptr;
  }
  struct stat info {};
  if (::fstat(impl->fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      ::fcntl(impl->fd, F_SETFL, ::fcntl(impl->fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    if (error != nullptr) *error = SystemError{};
    return nullptr;
  }
  return std::unique_ptr<ReadAtFile>(new ReadAtFile(std::move(impl)));
}

std::optional<std::uint64_t> ReadAtFile::Length() {
  struct stat info {};
  if (::fstat(m_impl->fd, &info) != 0) {
    m_lastError = SystemError::FromErrno(errno);
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(info.st_size);
}

std::size_t ReadAtFile::ReadAt(std::uint64_t offset, void* buffer, std::size_t n) {
  std::size_t done = 0;
  auto* out = static_cast<unsigned char*>(buffer);
  while (done < n) {
    const ssize_t got = ::pread(m_impl->fd, out + done, std::min(n - done, kStagedPieceSize),
                                static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) m_lastError = SystemError::FromErrno(errno);
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

struct DurableFile::Impl {
  int fd = -1;
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
  bool WriteAll(const unsigned char* data, std::size_t n, SystemError* error) {
    while (n > 0) {
      const ssize_t written = ::write(fd, data, n);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        *error = SystemError::FromErrno(written < 0 ? errno : ENOSPC);
        return false;
      }
      data += written;
      n -= static_cast<std::size_t>(written);
    }
    return true;
  }
};

DurableFile::DurableFile(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl)),
      m_buffer(std::make_unique_for_overwrite<unsigned char[]>(kStagedPieceSize)) {}
DurableFile::~DurableFile() = default;

std::unique_ptr<DurableFile> DurableFile::Create(const std::string& path, SystemError* error) {
  auto impl = std::make_unique<Impl>();
  // Whatever a cut-off run or anyone else left under this name goes first,
  // and the new file is made afresh: a symbolic link or a FIFO put there
  // is never followed or waited for.
  ::unlink(path.c_str());
  impl->fd = OpenRetrying(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (impl->fd < 0) {
    if (error != nullptr) *error = SystemError::FromErrno(errno);
    return nullptr;
  }
  return std::unique_ptr<DurableFile>(new DurableFile(std::move(impl)));
}

bool DurableFile::WriteOut(const unsigned char* data, std::size_t n) {
  return m_impl->WriteAll(data, n, &m_lastError);
}

bool DurableFile::Commit() {
  Drain();
  if (!m_failed && ::fsync(m_impl->fd) != 0) {
    m_lastError = SystemError::FromErrno(errno);
    m_failed = true;
  }
  const int fd = m_impl->fd;
  m_impl->fd = -1;
  if (::close(fd) != 0 && !m_failed) {
    m_lastError = SystemError::FromErrno(errno);
    m_failed = true;
  }
  return !m_failed;
}

bool ReplaceWithFile(const std::string& from, const std::string& to, SystemError* error) {
  // Through the table, so that a test can cut a run off between renames.
  if (FileSystemCalls().rename(from.c_str(), to.c_str()) == 0) return true;
  if (error != nullptr) *error = SystemError::FromErrno(errno);
  return false;
}

void SyncFolder(const std::string& path) {
  const int fd = OpenRetrying(path.empty() ? std::string(".") : path, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  // A folder that cannot be flushed (some file systems refuse) still has
  // its renames; they are only less sure to survive a power loss.
  ::fsync(fd);
  ::close(fd);
}

std::optional<std::uint64_t> FreeSpace(const std::string& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

}  // namespace velmora::platform
