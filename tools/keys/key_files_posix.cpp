// Key files on POSIX: a new file is made with O_EXCL, so an existing key is
// never overwritten, and a secret one gets exactly mode 0600 whatever the
// umask says.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "keys/key_files.h"
#include "publish/publish.h"

namespace velmora::tool {

void CreateNewKeyFile(const std::filesystem::path& path, std::string_view text, bool secret) {
  const std::string shown = Utf8FromPath(path);
  const mode_t mode = secret ? 0600 : 0644;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    const int error = errno;
    if (error == EEXIST)
      throw std::runtime_error("'" + shown + "' exists already; not overwriting it");
    throw std::runtime_error("cannot create '" + shown + "': " + std::strerror(error));
  }
  bool ok = ::fchmod(fd, mode) == 0;
  std::size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  const int error = errno;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(path.c_str());
    throw std::runtime_error("cannot write '" + shown + "': " + std::strerror(error));
  }
}

bool ReadableByOthers(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return false;
  return (status.st_mode & (S_IRWXG | S_IRWXO)) != 0;
}

}  // namespace velmora::tool
