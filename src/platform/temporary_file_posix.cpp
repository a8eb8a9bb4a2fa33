// Temporary files on POSIX: made with O_EXCL under a random name, which is
// unlinked at once, so that nothing is left for anyone to remove however
// the process ends. The calls go through the file layer's table, so that
// tests can fill the disk.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <utility>

#include "platform/system_calls_posix.h"
#include "platform/temporary_file.h"
#include "platform/temporary_name.h"

namespace velmora::platform {

struct TemporaryFile::Impl {
  int fd = -1;
  ~Impl() {
    if (fd >= 0) FileSystemCalls().close(fd);
  }
};

TemporaryFile::TemporaryFile(std::unique_ptr<Impl> impl, std::string path)
    : m_impl(std::move(impl)), m_path(std::move(path)) {}

TemporaryFile::~TemporaryFile() = default;

std::unique_ptr<TemporaryFile> TemporaryFile::Create(const std::string& folder,
                                                     const std::string& prefix,
                                                     SystemError* error) {
  SystemCalls& calls = FileSystemCalls();
  std::random_device seed;
  for (int attempt = 0;; ++attempt) {
    const std::string path = TemporaryFileName(folder, '/', prefix, seed);
    auto impl = std::make_unique<Impl>();
    impl->fd = calls.open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (impl->fd < 0) {
      // A name taken by chance is passed over; anything else is the answer.
      if (errno == EEXIST && attempt < 16) continue;
      if (error) *error = SystemError::FromErrno(errno);
      return nullptr;
    }
    calls.unlink(path.c_str());
    return std::unique_ptr<TemporaryFile>(new TemporaryFile(std::move(impl), path));
  }
}

bool TemporaryFile::Append(const void* data, std::size_t n) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (n > 0) {
    const ssize_t wrote =
        FileSystemCalls().pwrite(m_impl->fd, bytes, n, static_cast<off_t>(m_size));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      m_lastError = SystemError::FromErrno(wrote < 0 ? errno : ENOSPC);
      return false;
    }
    bytes += wrote;
    n -= static_cast<std::size_t>(wrote);
    m_size += static_cast<std::uint64_t>(wrote);
  }
  return true;
}

std::size_t TemporaryFile::ReadAt(std::uint64_t offset, void* buffer, std::size_t n) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t read =
        FileSystemCalls().pread(m_impl->fd, bytes + got, n - got, static_cast<off_t>(offset + got));
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) m_lastError = SystemError::FromErrno(errno);
    if (read <= 0) break;
    got += static_cast<std::size_t>(read);
  }
  return got;
}

}  // namespace velmora::platform
