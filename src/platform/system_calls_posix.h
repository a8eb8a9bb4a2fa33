// The system calls of the POSIX file layer, called through one table, as
// SQLite's os_unix.c calls its own: a test puts its own function in place of
// one of them to see how the layer meets ENOSPC, EIO or EINTR, which a real
// disk gives only with root and a small file system. The table is the one
// piece of mutable state outside the application object; nothing but tests
// changes it, and only through SystemCallOverride.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

namespace velmora::platform {

struct SystemCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  int (*fstat)(int fd, struct stat* status);
  int (*fcntl)(int fd, int command, int argument);
  ssize_t (*pread)(int fd, void* buffer, size_t n, off_t at);
  ssize_t (*pwrite)(int fd, const void* data, size_t n, off_t at);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*ftruncate)(int fd, off_t length);
  int (*fsync)(int fd);
  int (*syncfs)(int fd);
  int (*rename)(const char* from, const char* to);
  int (*stat)(const char* path, struct stat* status);
  int (*lstat)(const char* path, struct stat* status);
  ssize_t (*readlink)(const char* path, char* buffer, size_t size);
  int (*unlink)(const char* path);
  int (*mkdir)(const char* path, mode_t mode);
  int (*rmdir)(const char* path);
  int (*chmod)(const char* path, mode_t mode);
  int (*fchmod)(int fd, mode_t mode);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*statvfs)(const char* path, struct statvfs* status);
  char* (*getcwd)(char* buffer, size_t size);
  void* (*mmap)(void* address, size_t length, int protection, int flags, int fd, off_t offset);
  int (*munmap)(void* address, size_t length);
};

// The table the file layer calls through; the system's own functions until
// a test replaces one.
SystemCalls& FileSystemCalls();

// The system's own functions, for an override that passes a call on.
const SystemCalls& RealSystemCalls();

// Puts the real table back when it ends, whatever a test changed meanwhile.
class SystemCallOverride {
 public:
  SystemCallOverride() = default;
  ~SystemCallOverride() { FileSystemCalls() = RealSystemCalls(); }
  SystemCallOverride(const SystemCallOverride&) = delete;
  SystemCallOverride& operator=(const SystemCallOverride&) = delete;

  SystemCalls& Calls() { return FileSystemCalls(); }
};

}  // namespace velmora::platform
