// Replacing a file on POSIX. rename() gives atomicity but a new inode: the
// old inode's mode and owner are copied over by hand (the owner only where
// the system lets the signer set it, which for another user's file means
// root), and a file with several names is refused, since the other names
// would keep the unsigned bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>

#include "console/console_text.h"
#include "console/output.h"
#include "publish/publish.h"
#include "publish/replace_file.h"

namespace velmora::tool {

namespace {

// Closes the descriptor and removes the new file unless it was renamed.
class NewFile {
 public:
  NewFile(std::string path, int fd) : m_path(std::move(path)), m_fd(fd) {}
  ~NewFile() {
    if (m_fd >= 0) ::close(m_fd);
    if (!m_renamed) ::unlink(m_path.c_str());
  }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  int Fd() const { return m_fd; }
  const std::string& Path() const { return m_path; }
  bool Close() {
    const int fd = m_fd;
    m_fd = -1;
    return ::close(fd) == 0;
  }
  void Renamed() { m_renamed = true; }

 private:
  std::string m_path;
  int m_fd;
  bool m_renamed = false;
};

bool WriteAll(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

void ReplaceFileKeepingIt(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  const std::string shown = Shown(Utf8FromPath(path));
  const auto failed = [&](const std::string& what, int error) {
    return std::runtime_error(what + " '" + shown + "': " + std::strerror(error));
  };
  struct stat old {};
  if (::lstat(path.c_str(), &old) != 0) throw failed("cannot read", errno);
  if (!S_ISREG(old.st_mode)) throw std::runtime_error("'" + shown + "' is not a regular file");
  if (old.st_nlink > 1) {
    throw std::runtime_error("'" + shown + "' has " + std::to_string(old.st_nlink) +
                             " hard links, and signing makes a new file that the other names "
                             "would not see; sign a copy with one name instead");
  }
  // Root may write any file, so the mode is looked at as well: a file
  // without write permission is one its owner meant to stay as it is.
  if ((old.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || ::access(path.c_str(), W_OK) != 0) {
    throw std::runtime_error("'" + shown + "' is read-only; make it writable to sign it");
  }

  std::random_device random;
  const std::string newPath = path.string() + ".tmp" + std::to_string(random());
  const int fd =
      ::open(newPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw failed("cannot create a new file next to", errno);
  NewFile file(newPath, fd);
  if (!WriteAll(fd, bytes)) throw failed("cannot write the signed", errno);
  // Owner before mode: changing the owner clears set-id bits. A user may
  // give the file any group of hers, but only root another owner.
  if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
      ::fchown(fd, old.st_uid, old.st_gid) != 0) {
    const bool groupKept = ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0;
    if (old.st_uid != ::geteuid() || !groupKept) {
      PrintWarning("the signed '" + shown +
                   "' now belongs to you (only root can keep another user's file as theirs)");
    }
  }
  if (::fchmod(fd, old.st_mode & 07777) != 0) throw failed("cannot set the mode of", errno);
  if (::fsync(fd) != 0) throw failed("cannot write the signed", errno);
  if (!file.Close()) throw failed("cannot write the signed", errno);
  if (::rename(newPath.c_str(), path.c_str()) != 0) throw failed("cannot replace", errno);
  file.Renamed();
  // The rename itself reaches the disk only with the folder.
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) throw failed("cannot flush the folder of", errno);
  const bool synced = ::fsync(dir) == 0;
  const int error = errno;
  ::close(dir);
  if (!synced) throw failed("cannot flush the folder of", error);
}

}  // namespace velmora::tool
