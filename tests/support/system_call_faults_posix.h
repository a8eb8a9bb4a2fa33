// The POSIX file layer's system calls, recorded and made to fail on
// purpose: a full disk (ENOSPC), a failing disk (EIO), a signal (EINTR) or
// a process killed at a given call, without root or a small file system.
// One object at a time; it puts the system's own calls back when it ends.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/system_calls_posix.h"

namespace velmora::test {

// Which calls the faults apply to, by the table's names.
enum class Call {
  kOpen,
  kClose,
  kFstat,
  kFcntl,
  kPread,
  kPwrite,
  kLseek,
  kFtruncate,
  kFsync,
  kSyncfs,
  kRename,
  kStat,
  kLstat,
  kReadlink,
  kUnlink,
  kMkdir,
  kRmdir,
  kChmod,
  kFchmod,
  kFchown,
  kStatvfs,
  kGetcwd
};

class SystemCallFaults {
 public:
  SystemCallFaults() {
    State() = Recorded{};
    platform::SystemCalls& calls = m_override.Calls();
    calls.open = &Open;
    calls.close = &Close;
    calls.fstat = &Fstat;
    calls.fcntl = &Fcntl;
    calls.pread = &Pread;
    calls.pwrite = &Pwrite;
    calls.lseek = &Lseek;
    calls.ftruncate = &Ftruncate;
    calls.fsync = &Fsync;
    calls.syncfs = &Syncfs;
    calls.rename = &Rename;
    calls.stat = &Stat;
    calls.lstat = &Lstat;
    calls.readlink = &Readlink;
    calls.unlink = &Unlink;
    calls.mkdir = &Mkdir;
    calls.rmdir = &Rmdir;
    calls.chmod = &Chmod;
    calls.fchmod = &Fchmod;
    calls.fchown = &Fchown;
    calls.statvfs = &Statvfs;
    calls.getcwd = &Getcwd;
  }
  ~SystemCallFaults() { State() = Recorded{}; }
  SystemCallFaults(const SystemCallFaults&) = delete;
  SystemCallFaults& operator=(const SystemCallFaults&) = delete;

  // The next `times` calls of kind fail with code (without being made);
  // with a path, only calls on a file whose path ends with it.
  void Fail(Call kind, int code, int times = 1, std::string path = std::string()) {
    State().faults[kind] = {code, times, std::move(path)};
  }
  // Every call from the number-th one on (0 = the first from now) fails
  // with EIO, as if the process had been killed there: nothing more
  // reaches the disk.
  void DieAtCall(long number) { State().dieAt = State().count + number; }
  // Calls made so far.
  long Count() const { return State().count; }
  // "fsync PATH", "syncfs PATH", "rename FROM TO", "ftruncate PATH", "pwrite PATH", "open PATH",
  // "close PATH", "unlink PATH", "mkdir PATH", "rmdir PATH", "fchmod PATH" and "fchown PATH"
  // for each call that was made and succeeded.
  const std::vector<std::string>& Events() const { return State().events; }
  // Runs hook once, after the next successful read of path past its first
  // bytes: the file is open then, and is being read for what it holds
  // (not only looked at for its kind).
  void WhileReading(std::string path, void (*hook)()) {
    State().readHookPath = std::move(path);
    State().readHook = hook;
  }

 private:
  struct Fault {
    int code = 0;
    int times = 0;
    std::string path;
  };
  struct Recorded {
    std::map<Call, Fault> faults;
    std::map<int, std::string> paths;
    std::vector<std::string> events;
    long count = 0;
    long dieAt = -1;
    std::string readHookPath;
    void (*readHook)() = nullptr;
  };
  static Recorded& State() {
    static Recorded recorded;
    return recorded;
  }
  static const platform::SystemCalls& Real() { return platform::RealSystemCalls(); }
  // The applier reads installed files on a thread beside its main one: one
  // call at a time keeps the record whole. Recursive, for a read's hook.
  static std::recursive_mutex& Lock() {
    static std::recursive_mutex lock;
    return lock;
  }

  // True when this call is to fail; errno is then set.
  static bool Faulted(Call kind, const std::string& path) {
    Recorded& state = State();
    const long number = state.count++;
    if (state.dieAt >= 0 && number >= state.dieAt) {
      errno = EIO;
      return true;
    }
    const auto found = state.faults.find(kind);
    if (found == state.faults.end() || found->second.times == 0) return false;
    if (!path.ends_with(found->second.path)) return false;
    --found->second.times;
    errno = found->second.code;
    return true;
  }
  static void Note(const char* what, int fd) {
    State().events.push_back(std::string(what) + " " + State().paths[fd]);
  }

  static int Open(const char* path, int flags, mode_t mode) {
    const std::lock_guard guard(Lock());
    if (Faulted(Call::kOpen, path)) return -1;
    const int fd = Real().open(path, flags, mode);
    if (fd >= 0) {
      State().paths[fd] = path;
      Note("open", fd);
    }
    return fd;
  }
  static int Close(int fd) {
    const std::lock_guard guard(Lock());
    // The descriptor is freed whatever close says, as on Linux.
    const bool faulted = Faulted(Call::kClose, State().paths[fd]);
    const int saved = errno;
    const int result = Real().close(fd);
    if (faulted) {
      errno = saved;
      return -1;
    }
    if (result == 0) Note("close", fd);
    return result;
  }
  static int Fstat(int fd, struct stat* status) {
    const std::lock_guard guard(Lock());
    return Faulted(Call::kFstat, State().paths[fd]) ? -1 : Real().fstat(fd, status);
  }
  static int Fcntl(int fd, int command, int argument) {
    const std::lock_guard guard(Lock());
    return Faulted(Call::kFcntl, State().paths[fd]) ? -1 : Real().fcntl(fd, command, argument);
  }
  static ssize_t Pread(int fd, void* buffer, size_t n, off_t at) {
    const std::lock_guard guard(Lock());
    if (Faulted(Call::kPread, State().paths[fd])) return -1;
    const ssize_t got = Real().pread(fd, buffer, n, at);
    if (got > 0 && at > 0 && State().readHook != nullptr &&
        State().readHookPath == State().paths[fd]) {
      void (*hook)() = State().readHook;
      State().readHook = nullptr;
      hook();
    }
    return got;
  }
  static ssize_t Pwrite(int fd, const void* data, size_t n, off_t at) {
    const std::lock_guard guard(Lock());
    if (Faulted(Call::kPwrite, State().paths[fd])) return -1;
    const ssize_t written = Real().pwrite(fd, data, n, at);
    if (written > 0) Note("pwrite", fd);
    return written;
  }
  static off_t Lseek(int fd, off_t offset, int whence) {
    const std::lock_guard guard(Lock());
    return Faulted(Call::kLseek, State().paths[fd]) ? -1 : Real().lseek(fd, offset, whence);
  }
  static int Ftruncate(int fd, off_t length) {
    const std::lock_guard guard(Lock());
    if (Faulted(Call::kFtruncate, State().paths[fd])) return -1;
    const int result = Real().ftruncate(fd, length);
    if (result == 0) Note("ftruncate", fd);
    return result;
  }
  static int Fsync(int fd) {
    const std::lock_guard guard(Lock());
    if (Faulted(Call::kFsync, State().paths[fd])) return -1;
    const int result = Real().fsync(fd);
    if (result == 0) Note("fsync", fd);
    return result;
  }
  static int Syncfs(int fd) {
    const std::lock_guard guard(Lock());
    if (Faulted(Call::kSyncfs, State().paths[fd])) return -1;
    const int result = Real().syncfs(fd);
    if (result == 0) Note("syncfs", fd);
    return result;
  }
  static int Rename(const char* from, const char* to) {
    const std::lock_guard guard(Lock());
    if (Faulted(Call::kRename, from)) return -1;
    const int result = Real().rename(from, to);
    if (result == 0) State().events.push_back(std::string("rename ") + from + " " + to);
    return result;
  }
  static void NotePath(const char* what, const char* path) {
    State().events.push_back(std::string(what) + " " + path);
  }
  static int Stat(const char* path, struct stat* status) {
    const std::lock_guard guard(Lock());
    return Faulted(Call::kStat, path) ? -1 : Real().stat(path, status);
  }
  static int Lstat(const char* path, struct stat* status) {
    const std::lock_guard guard(Lock());
    return Faulted(Call::kLstat, path) ? -1 : Real().lstat(path, status);
  }
  static ssize_t Readlink(const char* path, char* buffer, size_t size) {
    const std::lock_guard guard(Lock());
    return Faulted(Call::kReadlink, path) ? -1 : Real().readlink(path, buffer, size);
  }
  static int Unlink(const char* path) {
    const std::lock_guard guard(Lock());
    if (Faulted(Call::kUnlink, path)) return -1;
    const int result = Real().unlink(path);
    if (result == 0) NotePath("unlink", path);
    return result;
  }
  static int Mkdir(const char* path, mode_t mode) {
    const std::lock_guard guard(Lock());
    if (Faulted(Call::kMkdir, path)) return -1;
    const int result = Real().mkdir(path, mode);
    if (result == 0) NotePath("mkdir", path);
    return result;
  }
  static int Rmdir(const char* path) {
    const std::lock_guard guard(Lock());
    if (Faulted(Call::kRmdir, path)) return -1;
    const int result = Real().rmdir(path);
    if (result == 0) NotePath("rmdir", path);
    return result;
  }
  static int Chmod(const char* path, mode_t mode) {
    const std::lock_guard guard(Lock());
    return Faulted(Call::kChmod, path) ? -1 : Real().chmod(path, mode);
  }
  static int Fchmod(int fd, mode_t mode) {
    const std::lock_guard guard(Lock());
    if (Faulted(Call::kFchmod, State().paths[fd])) return -1;
    const int result = Real().fchmod(fd, mode);
    if (result == 0) Note("fchmod", fd);
    return result;
  }
  static int Fchown(int fd, uid_t owner, gid_t group) {
    const std::lock_guard guard(Lock());
    if (Faulted(Call::kFchown, State().paths[fd])) return -1;
    const int result = Real().fchown(fd, owner, group);
    if (result == 0) Note("fchown", fd);
    return result;
  }
  static int Statvfs(const char* path, struct statvfs* status) {
    const std::lock_guard guard(Lock());
    return Faulted(Call::kStatvfs, path) ? -1 : Real().statvfs(path, status);
  }
  static char* Getcwd(char* buffer, size_t size) {
    const std::lock_guard guard(Lock());
    return Faulted(Call::kGetcwd, std::string()) ? nullptr : Real().getcwd(buffer, size);
  }

  platform::SystemCallOverride m_override;
};

}  // namespace velmora::test
