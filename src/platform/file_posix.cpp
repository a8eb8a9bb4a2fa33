// Files on POSIX: buffered streams of our own over descriptors. Paths are
// composed the Windows way, with '\' and '/' mixed; the separators the
// program itself puts into a path (a package's Name, the suffixes it
// appends) become '/' where it composes them (SystemSeparators). A path
// reaches the system as it is: on POSIX '\' is an ordinary character of a
// name, also in the folder the user chose.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/file.h"
#include "platform/page_run.h"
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
    .stat = ::stat,
    .lstat = ::lstat,
    .readlink = ::readlink,
    .unlink = ::unlink,
    .mkdir = ::mkdir,
    .rmdir = ::rmdir,
    .chmod = ::chmod,
    .fchmod = ::fchmod,
    .fchown = ::fchown,
    .statvfs = ::statvfs,
    .getcwd = ::getcwd,
    .mmap = ::mmap,
    .munmap = ::munmap,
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

  std::size_t ReadAt(std::uint64_t at, unsigned char* buffer, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = Sys().pread(fd, buffer + got, std::min(n - got, kReadPiece),
                                    static_cast<off_t>(at + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) Fail(errno);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    return got;
  }

  std::size_t Read(unsigned char* buffer, std::size_t n) {
    if (!FlushPending()) return 0;
    const std::size_t got = ReadAt(position, buffer, n);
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

bool IsBelow(const std::string& realRoot, const std::string& realPath) {
  if (realRoot == "/") return realPath.size() > 1 && realPath.front() == '/';
  return realPath.size() > realRoot.size() + 1 && realPath.starts_with(realRoot) &&
         realPath[realRoot.size()] == '/';
}

// The system's own limit of links followed for one path.
constexpr int kMaxLinks = 40;

std::optional<std::string> ReadLink(const std::string& path) {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t n = Sys().readlink(path.c_str(), buffer.data(), buffer.size());
    if (n <= 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buffer.size()) {
      return std::string(buffer.data(), static_cast<std::size_t>(n));
    }
    buffer.resize(buffer.size() * 2);
  }
}

// Resolves the parts of rest (separated by '/') from the canonical folder
// done on, as realpath does, but taking parts that do not exist (and
// everything after them) as they are. *followed tells whether a link was
// met. nullopt for a part that cannot be looked at, a circle of links, or
// ".." after a part that does not exist.
std::optional<std::string> ResolveFrom(std::string done, std::string_view rest, bool* followed) {
  // The parts still to walk, the next one last.
  std::vector<std::string> parts;
  const auto push = [&parts](std::string_view text) {
    std::vector<std::string> split;
    std::size_t start = 0;
    for (std::size_t at = 0; at <= text.size(); ++at) {
      if (at == text.size() || text[at] == '/') {
        if (at > start) split.emplace_back(text.substr(start, at - start));
        start = at + 1;
      }
    }
    parts.insert(parts.end(), split.rbegin(), split.rend());
  };
  push(rest);
  int links = 0;
  bool missing = false;
  while (!parts.empty()) {
    const std::string part = std::move(parts.back());
    parts.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      if (missing) return std::nullopt;
      const std::size_t slash = done.rfind('/');
      done.resize(slash == std::string::npos ? 0 : slash);
      continue;
    }
    // Appended in place, so that a Name of many parts costs time linear in
    // its length.
    const std::size_t before = done.size();
    done += '/';
    done += part;
    if (missing) continue;
    struct stat status;
    if (Sys().lstat(done.c_str(), &status) != 0) {
      if (errno != ENOENT) return std::nullopt;
      missing = true;
    } else if (S_ISLNK(status.st_mode)) {
      const std::optional<std::string> target = ReadLink(done);
      if (!target || ++links > kMaxLinks) return std::nullopt;
      *followed = true;
      done.resize(target->front() == '/' ? 0 : before);
      push(*target);
    } else if (!S_ISDIR(status.st_mode)) {
      // Nothing lies below a file; opening through it fails on its own.
      missing = true;
    }
  }
  return done.empty() ? std::string("/") : done;
}

// The canonical form of path, made absolute from the current folder.
std::optional<std::string> Canonical(const std::string& path) {
  bool followed = false;
  if (path.starts_with('/')) return ResolveFrom(std::string(), path, &followed);
  const std::optional<std::string> current = CurrentDirectory();
  if (!current) return std::nullopt;
  const std::optional<std::string> base = ResolveFrom(std::string(), *current, &followed);
  if (!base) return std::nullopt;
  return ResolveFrom(*base == "/" ? std::string() : *base, path, &followed);
}

}  // namespace

std::unique_ptr<File> File::Open(const std::string& path, Mode mode, SystemError* error) {
  std::unique_ptr<Impl> impl = OpenImpl(path, mode, 0, error);
  if (!impl) return nullptr;
  return std::unique_ptr<File>(new File(std::move(impl)));
}

namespace {

// True when the parts of path after root hold no link and no "..", looked
// at from root on: then path lies below root as it was composed, whatever
// root itself is, and nothing needs resolving.
bool PlainBelow(const std::string& root, const std::string& path) {
  if (root.empty() || !path.starts_with(root)) return false;
  if (root.back() != '/' && path.size() > root.size() && path[root.size()] != '/') return false;
  std::string done = root;
  bool missing = false;
  bool anyPart = false;
  std::size_t start = root.size();
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view part = std::string_view(path).substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return false;
    anyPart = true;
    if (!done.empty() && done.back() != '/') done += '/';
    done += part;
    if (missing) continue;
    struct stat status;
    if (Sys().lstat(done.c_str(), &status) != 0) {
      if (errno != ENOENT) return false;
      missing = true;
    } else if (S_ISLNK(status.st_mode)) {
      return false;
    } else if (!S_ISDIR(status.st_mode)) {
      missing = true;
    }
  }
  return anyPart;
}

}  // namespace

std::optional<std::string> PathBelow(const std::string& root, const std::string& path) {
  if (PlainBelow(root, path)) return path;
  const std::optional<std::string> realRoot = Canonical(root);
  if (!realRoot) return std::nullopt;
  // The part below root is walked from root's canonical form, so that links
  // of root's own (a home folder on another disk) do not count.
  bool followed = false;
  std::optional<std::string> resolved;
  if (path.starts_with(root)) {
    resolved = ResolveFrom(*realRoot == "/" ? std::string() : *realRoot,
                           std::string_view(path).substr(root.size()), &followed);
  } else {
    resolved = Canonical(path);
    followed = true;
  }
  if (!resolved || !IsBelow(*realRoot, *resolved)) return std::nullopt;
  return followed ? *resolved : path;
}

std::unique_ptr<File> File::OpenBelow(const std::string& root, const std::string& path, Mode mode,
                                      SystemError* error, std::string* opened) {
  // The final component is opened with O_NOFOLLOW: a link planted after
  // the look below is refused by the system instead of followed.
  const std::optional<std::string> below = PathBelow(root, path);
  if (!below) {
    if (error != nullptr) *error = SystemError();
    return nullptr;
  }
  const std::string& target = *below;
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

struct ReadAtFile::Impl {
  std::unique_ptr<File::Impl> file;
};

ReadAtFile::ReadAtFile(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
ReadAtFile::~ReadAtFile() = default;

std::unique_ptr<ReadAtFile> ReadAtFile::Open(const std::string& path, SystemError* error) {
  auto impl = std::make_unique<Impl>();
  impl->file = OpenImpl(path, File::Mode::kRead, 0, error);
  if (!impl->file) return nullptr;
  return std::unique_ptr<ReadAtFile>(new ReadAtFile(std::move(impl)));
}

std::optional<std::uint64_t> ReadAtFile::Length() {
  struct stat status;
  if (Sys().fstat(m_impl->file->fd, &status) != 0) {
    m_lastError = SystemError::FromErrno(errno);
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(status.st_size);
}

std::size_t ReadAtFile::ReadAt(std::uint64_t offset, void* buffer, std::size_t n) {
  File::Impl& file = *m_impl->file;
  const std::size_t got = file.ReadAt(offset, static_cast<unsigned char*>(buffer), n);
  if (got < n && file.lastError) m_lastError = file.lastError;
  file.lastError = SystemError();
  return got;
}

struct MappedFile::Impl {
  void* address = nullptr;
  std::size_t length = 0;
  ~Impl() {
    if (address != nullptr) Sys().munmap(address, length);
  }
};

MappedFile::MappedFile(std::unique_ptr<Impl> impl, std::span<const unsigned char> bytes)
    : m_impl(std::move(impl)), m_bytes(bytes) {}
MappedFile::~MappedFile() = default;

std::unique_ptr<MappedFile> MappedFile::Open(const std::string& path, SystemError* error) {
  const std::unique_ptr<File::Impl> file = OpenImpl(path, File::Mode::kRead, 0, error);
  if (!file) return nullptr;
  struct stat status;
  if (Sys().fstat(file->fd, &status) != 0) {
    if (error != nullptr) *error = SystemError::FromErrno(errno);
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  // An empty file has nothing to map, and mmap refuses a length of 0.
  if (status.st_size == 0) return std::unique_ptr<MappedFile>(new MappedFile(std::move(impl), {}));
  if (static_cast<std::uint64_t>(status.st_size) > SIZE_MAX) {
    if (error != nullptr) *error = SystemError::FromErrno(EFBIG);
    return nullptr;
  }
  const auto length = static_cast<std::size_t>(status.st_size);
  // The mapping outlives the descriptor, which is closed with file.
  void* address = Sys().mmap(nullptr, length, PROT_READ, MAP_PRIVATE, file->fd, 0);
  if (address == MAP_FAILED) {
    if (error != nullptr) *error = SystemError::FromErrno(errno);
    return nullptr;
  }
  impl->address = address;
  impl->length = length;
  const std::span<const unsigned char> bytes(static_cast<const unsigned char*>(address), length);
  return std::unique_ptr<MappedFile>(new MappedFile(std::move(impl), bytes));
}

void MappedFile::Release(std::span<const unsigned char> bytes) const {
  if (m_bytes.empty()) return;
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto base = reinterpret_cast<std::uintptr_t>(m_bytes.data());
  const PageRun run =
      WholePagesOf(std::max(reinterpret_cast<std::uintptr_t>(bytes.data()), base),
                   std::min(reinterpret_cast<std::uintptr_t>(bytes.data()) + bytes.size(),
                            base + m_bytes.size()),
                   page);
  // For clean file-backed pages MADV_DONTNEED only drops them from this
  // process; the page cache keeps them for a later touch. Advice only: a
  // range the kernel will not drop stays resident.
  if (run.length != 0) madvise(reinterpret_cast<void*>(run.address), run.length, MADV_DONTNEED);
}

std::unique_ptr<StagedFile> StagedFile::Create(const std::string& temporary,
                                               const std::string& destination, SystemError* error) {
  std::unique_ptr<File> file = File::Open(temporary, File::Mode::kCreateNew, error);
  if (!file && PathExists(temporary)) {
    // unlink removes a link itself, never what it leads to; a folder stays
    // and makes the creation fail again.
    Sys().unlink(temporary.c_str());
    file = File::Open(temporary, File::Mode::kCreateNew, error);
  }
  if (!file) return nullptr;
  return std::unique_ptr<StagedFile>(new StagedFile(temporary, destination, std::move(file)));
}

StagedFile::~StagedFile() {
  if (m_placed) return;
  m_file.reset();
  Sys().unlink(m_path.c_str());
}

bool StagedFile::Finish(SystemError* error) {
  File::Impl& content = *m_file->m_impl;
  const auto fail = [&](SystemError reason) {
    if (error != nullptr) *error = reason;
    return false;
  };
  if (content.fd < 0) return fail(SystemError());
  if (!content.FlushPending()) return fail(content.lastError);
  struct stat old;
  if (Sys().stat(m_destination.c_str(), &old) == 0) {
    // The owner first: a change of owner clears the set-id bits, which the
    // mode then puts back. Only root may give a file away, and only to a
    // group it belongs to may a user move it; where the updater may not,
    // the file stays the updater's, as any file it makes.
    if (old.st_uid != geteuid() || old.st_gid != getegid()) {
      if (Sys().fchown(content.fd, old.st_uid, old.st_gid) != 0) {
        Sys().fchown(content.fd, static_cast<uid_t>(-1), old.st_gid);
      }
    }
    if (Sys().fchmod(content.fd, old.st_mode & 07777) != 0) {
      const int code = errno;
      m_file->Close();
      return fail(SystemError::FromErrno(code));
    }
  }
  if (!m_file->Close()) return fail(m_file->LastError());
  return true;
}

bool StagedFile::Place(SystemError* error) {
  if (!RenameOver(m_path, m_destination, error)) return false;
  m_placed = true;
  return true;
}

bool RenameOver(const std::string& from, const std::string& to, SystemError* error) {
  int result;
  do {
    result = Sys().rename(from.c_str(), to.c_str());
  } while (result != 0 && errno == EINTR);
  if (result == 0) return true;
  if (error != nullptr) *error = SystemError::FromErrno(errno);
  return false;
}

bool RemoveFile(const std::string& path) { return Sys().unlink(path.c_str()) == 0; }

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
    if (Sys().stat(path.c_str(), &status) != 0) {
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

bool SyncDirectory(const std::string& path, SystemError* error) {
  SystemError reason;
  if (SyncOne(path.empty() ? std::string(".") : path, Sys().fsync, &reason)) return true;
  // Some file systems have no flush of a folder and say so; their renames
  // are on the disk as far as they can be.
  if (reason == SystemError::FromErrno(EINVAL) || reason == SystemError::FromErrno(ENOTSUP)) {
    return true;
  }
  if (error != nullptr) *error = reason;
  return false;
}

bool CreateOneDirectory(const std::string& path) { return Sys().mkdir(path.c_str(), 0777) == 0; }

bool RemoveEmptyDirectory(const std::string& path) { return Sys().rmdir(path.c_str()) == 0; }

std::vector<std::string> CreateDirectoriesOnTheWay(const std::string& root, const std::string& path,
                                                   const std::vector<std::size_t>& ends) {
  std::vector<std::string> made;
  if (ends.empty() || ends.back() >= path.size()) return made;
  // Where the deepest one is there, so is every one before it.
  struct stat status;
  if (Sys().stat(path.substr(0, ends.back()).c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    return made;
  }
  // The folders that exist are looked at once, for the whole path: each one
  // made here is a real folder, so no deeper part can lead elsewhere.
  if (!PathBelow(root, path.substr(0, ends.back()))) return made;
  // One copy of the path, cut off in place for each directory, so that our
  // own work stays linear in the path's length however many there are.
  std::string text = path;
  for (const std::size_t end : ends) {
    if (end >= text.size()) break;
    const char kept = text[end];
    text[end] = '\0';
    const bool created = Sys().mkdir(text.c_str(), 0777) == 0;
    const int code = errno;
    if (created) made.emplace_back(text.c_str());
    text[end] = kept;
    // A directory that is not there now keeps every deeper one from being
    // made: nothing more can be created on this way.
    if (!created && code != EEXIST) break;
  }
  return made;
}

std::optional<std::uint64_t> FreeSpace(const std::string& path) {
  struct statvfs status {};
  if (Sys().statvfs(path.c_str(), &status) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
}

bool SetNormalAttributes(const std::string& path) {
  struct stat status;
  if (Sys().stat(path.c_str(), &status) != 0) return false;
  if ((status.st_mode & S_IWUSR) != 0) return true;
  return Sys().chmod(path.c_str(), (status.st_mode & 07777) | S_IWUSR) == 0;
}

bool PathExists(const std::string& path) {
  struct stat status;
  return Sys().lstat(path.c_str(), &status) == 0;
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
    if (Sys().getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
    if (errno != ERANGE) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

std::string PackageNameToUtf8(const std::string& name) { return name; }

}  // namespace velmora::platform
