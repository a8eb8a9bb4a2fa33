// Presence markers on POSIX: a marker NAME is the file NAME.lock in the
// user's runtime directory, and it is held while any open file description
// of that file carries a read lock (fcntl, whole file). Holders take read
// locks, which share; a test asks with F_OFD_GETLK whether a write lock
// could be placed, which places nothing. The kernel drops a description's
// locks when its last descriptor closes, so the marker vanishes with its
// last holder however it ends. A file without a lock is a stale leftover
// and means "not held"; files are never removed, since removing one while
// another process is about to lock it would split the marker in two.
//
// Open-file-description locks (Linux) rather than classic POSIX record
// locks: they conflict between two descriptions of one process too, and a
// write lock turns into a read lock in one step, which lets a creator tell
// that it was first.
//
// The runtime directory is $XDG_RUNTIME_DIR, or else .cache/velmora below
// the user's home folder, created with mode 0700. Either is used only when
// it is a directory owned by this user with no access for group or others,
// and .cache only when no one else may write to it, so another user can
// neither fake a marker nor block one. A fallback in a
// shared folder such as /tmp would not do: another user could create it
// first, and then no marker could be created at all.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/presence_marker.h"

namespace velmora::platform {

namespace {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  ~UniqueFd() {
    if (m_fd >= 0) close(m_fd);
  }
  UniqueFd(UniqueFd&& other) noexcept : m_fd(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      if (m_fd >= 0) close(m_fd);
      m_fd = other.Release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return m_fd; }
  bool Valid() const { return m_fd >= 0; }
  int Release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }

 private:
  int m_fd = -1;
};

template <typename Call>
int Retrying(Call call) {
  int result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

bool IsPrivateDirectory(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return false;
  return S_ISDIR(status.st_mode) && status.st_uid == geteuid() &&
         (status.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// A directory that only this user (or the system) can change: no write
// access for group or others.
bool IsClosedToOthers(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return false;
  return S_ISDIR(status.st_mode) && (status.st_uid == geteuid() || status.st_uid == 0) &&
         (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// $HOME when it is an absolute path, else the home folder of the user's
// account; empty when there is none.
std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::string();
  }
  return found->pw_dir;
}

// The checked runtime directory, opened; invalid when there is none.
UniqueFd OpenRuntimeDirectory() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  UniqueFd directory;
  if (xdg != nullptr && xdg[0] == '/') {
    directory = UniqueFd(Retrying([&] { return open(xdg, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  } else {
    const std::string home = HomeFolder();
    if (home.empty()) return UniqueFd();
    const std::string cache = home + "/.cache";
    if (mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST) return UniqueFd();
    // Whoever may write to .cache may put a folder of their own there, or
    // remove ours, and then no marker could be held: such a .cache is not
    // used. It may be a link (to another disk); velmora below it may not.
    const UniqueFd parent(
        Retrying([&] { return open(cache.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!parent.Valid() || !IsClosedToOthers(parent.Get())) return UniqueFd();
    if (mkdirat(parent.Get(), "velmora", 0700) != 0 && errno != EEXIST) return UniqueFd();
    directory = UniqueFd(Retrying([&] {
      return openat(parent.Get(), "velmora", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }));
  }
  if (!directory.Valid() || !IsPrivateDirectory(directory.Get())) return UniqueFd();
  return directory;
}

// A marker name must stay one file name inside the runtime directory.
bool IsSafeName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos && name.find("..") == std::string::npos;
}

UniqueFd OpenMarkerFile(const std::string& name, bool create) {
  if (!IsSafeName(name)) return UniqueFd();
  const UniqueFd directory = OpenRuntimeDirectory();
  if (!directory.Valid()) return UniqueFd();
  const std::string file = name + ".lock";
  const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0);
  UniqueFd fd(Retrying([&] { return openat(directory.Get(), file.c_str(), flags, 0600); }));
  if (!fd.Valid()) return UniqueFd();
  struct stat status {};
  if (fstat(fd.Get(), &status) != 0 || !S_ISREG(status.st_mode)) return UniqueFd();
  return fd;
}

struct flock WholeFile(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

// True when another open file description holds a lock on the file.
bool LockedByOthers(int fd) {
  struct flock lock = WholeFile(F_WRLCK);
  if (Retrying([&] { return fcntl(fd, F_OFD_GETLK, &lock); }) != 0) return false;
  return lock.l_type != F_UNLCK;
}

bool SetLock(int fd, short type, bool wait) {
  struct flock lock = WholeFile(type);
  return Retrying([&] { return fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock); }) == 0;
}

}  // namespace

struct PresenceMarker::Impl {
  UniqueFd fd;
};

PresenceMarker::PresenceMarker(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

PresenceMarker::~PresenceMarker() = default;

std::unique_ptr<PresenceMarker> PresenceMarker::Create(const std::string& name,
                                                       CreateResult* result) {
  CreateResult outcome = CreateResult::kFailed;
  std::unique_ptr<PresenceMarker> marker;
  UniqueFd fd = OpenMarkerFile(name, true);
  if (fd.Valid()) {
    if (SetLock(fd.Get(), F_WRLCK, false)) {
      // Nobody held it: ours. The write lock becomes a read lock at once,
      // with no moment unlocked in between.
      if (SetLock(fd.Get(), F_RDLCK, false)) outcome = CreateResult::kCreated;
    } else if (errno == EAGAIN || errno == EACCES) {
      // Held already, or being created this instant. Like a second creation
      // of a named object, this still holds it; a creator's write lock lasts
      // only until its next call, so waiting for it is brief.
      if (SetLock(fd.Get(), F_RDLCK, true)) outcome = CreateResult::kAlreadyHeld;
    }
    if (outcome != CreateResult::kFailed)
      marker.reset(new PresenceMarker(std::make_unique<Impl>(Impl{std::move(fd)})));
  }
  if (result != nullptr) *result = outcome;
  return marker;
}

std::unique_ptr<PresenceMarker> PresenceMarker::Open(const std::string& name) {
  UniqueFd fd = OpenMarkerFile(name, false);
  // Only a held marker opens; a stale file is no marker, and taking a lock
  // on it would make a creator think someone else was first.
  if (!fd.Valid() || !LockedByOthers(fd.Get())) return nullptr;
  if (!SetLock(fd.Get(), F_RDLCK, true)) return nullptr;
  return std::unique_ptr<PresenceMarker>(
      new PresenceMarker(std::make_unique<Impl>(Impl{std::move(fd)})));
}

bool PresenceMarker::IsHeld(const std::string& name) {
  const UniqueFd fd = OpenMarkerFile(name, false);
  return fd.Valid() && LockedByOthers(fd.Get());
}

}  // namespace velmora::platform
