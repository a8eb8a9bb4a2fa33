// Files and directories, the one interface the core uses over the OS.
//
// Paths are UTF-8 texts as the program composes them: plain concatenation,
// possibly mixing '\' and '/'. On Windows the text crosses as UTF-16 and
// both are separators. On POSIX a path reaches the system as it is, since
// '\' may be part of a name there, also of the folder the user chose: the
// separators the program puts in itself (a package's Name, a suffix it
// appends) pass through SystemSeparators where the path is composed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/system_error.h"

namespace velmora::platform {

// A buffered byte stream over one open file, closed when destroyed.
class File {
 public:
  enum class Mode {
    kRead,       // existing file, read only                 ("rb")
    kReadWrite,  // existing file, not truncated, at byte 0  ("r+b")
    kWrite,      // created, or truncated to zero length     ("wb")
    kCreateNew,  // created; fails when the name exists, also as a link
  };

  // Opens path in mode; nullptr when it cannot be opened (for any reason,
  // including a path that names a directory), and then *error, when given,
  // receives the system's reason.
  static std::unique_ptr<File> Open(const std::string& path, Mode mode,
                                    SystemError* error = nullptr);

  // Open for a path below root (a game folder), which a package's Name
  // chose: a symbolic link in any part of it is followed only to a place
  // below root (PathBelow), else the path is refused like a file that
  // cannot be opened (with no system reason). *opened, when given,
  // receives the path that was opened: path itself, or where the links
  // led.
  static std::unique_ptr<File> OpenBelow(const std::string& root, const std::string& path,
                                         Mode mode, SystemError* error = nullptr,
                                         std::string* opened = nullptr);

  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Length of the file in bytes, or nullopt when it cannot be told.
  std::optional<std::uint64_t> Length();
  // Reads up to n bytes; returns how many were read.
  std::size_t Read(void* buffer, std::size_t n);
  // Writes n bytes; false when not all of them could be written.
  bool Write(const void* data, std::size_t n);
  // Moves the position by offset from where it stands.
  bool SeekRelative(std::int64_t offset);
  bool Flush();
  // Flushes, then has the system put the file's bytes on the disk itself
  // (not only in its cache), so that they outlast a power cut.
  bool Sync();
  // Truncates, or extends with zero bytes, to length. Flushes first.
  bool SetLength(std::uint64_t length);
  // Flushes and closes; false when buffered data could not be written or
  // the close itself failed. The destructor closes silently.
  bool Close();

  // The system's reason for the latest failure of any operation above, kept
  // until the object is destroyed (also after Close); none while nothing
  // failed or when the failure had no system cause (a read that met the
  // end of the file).
  SystemError LastError() const;

  struct Impl;

 private:
  friend class StagedFile;
  explicit File(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

// An existing regular file read with positioned reads: no shared position,
// so a reader may jump back and forth without seeking.
class ReadAtFile {
 public:
  static std::unique_ptr<ReadAtFile> Open(const std::string& path, SystemError* error = nullptr);
  ~ReadAtFile();
  ReadAtFile(const ReadAtFile&) = delete;
  ReadAtFile& operator=(const ReadAtFile&) = delete;

  std::optional<std::uint64_t> Length();
  // Reads up to n bytes at offset; fewer only at the end of the file or on
  // a failure (LastError() tells which).
  std::size_t ReadAt(std::uint64_t offset, void* buffer, std::size_t n);
  SystemError LastError() const { return m_lastError; }

  struct Impl;

 private:
  explicit ReadAtFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
  SystemError m_lastError;
};

// An existing regular file's bytes mapped read-only, for a reader that
// jumps all over it: the system pages the bytes in as they are read and
// may drop them again whenever it needs the memory, so a mapping costs
// address space rather than memory, and no read is a system call. Only for
// a file the program wrote itself and no one else changes while it reads:
// on POSIX a mapped file that someone cuts shorter ends the process.
class MappedFile {
 public:
  static std::unique_ptr<MappedFile> Open(const std::string& path, SystemError* error = nullptr);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::span<const unsigned char> Bytes() const { return m_bytes; }

  struct Impl;

 private:
  MappedFile(std::unique_ptr<Impl> impl, std::span<const unsigned char> bytes);
  std::unique_ptr<Impl> m_impl;
  std::span<const unsigned char> m_bytes;
};

// A new file built beside the one it is to replace, under a name of its
// own, and put in that one's place by a single rename once it is complete,
// so that a cut at any moment leaves the old file or the whole new one.
// Removed when destroyed before it was put in place. What must outlast a
// power cut is flushed by the caller, for many files at once (SyncPaths).
class StagedFile {
 public:
  // Creates temporary afresh to take destination's place. What a cut-off
  // run left under that name goes first (a file, or a link, which is never
  // followed); anything else there, a folder, stays, and the creation
  // fails (PathExists(temporary) then tells that something stands there).
  static std::unique_ptr<StagedFile> Create(const std::string& temporary,
                                            const std::string& destination,
                                            SystemError* error = nullptr);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // The new content, written (and moved in) as any file until Finish.
  File& Content() { return *m_file; }
  // Gives the content what the file it replaces has besides its bytes, and
  // closes it: on POSIX systems the permission bits, and the owner and
  // group where the updater may set them; on Windows the hidden, system
  // and not-indexed attributes (read-only is dropped, as a patched target
  // is left writable). A new file keeps what the system gave it. False,
  // with the system's reason, when the content could not be written whole.
  bool Finish(SystemError* error);
  // Renames the finished file over its destination; from then on it is no
  // longer removed.
  bool Place(SystemError* error);

  const std::string& Path() const { return m_path; }
  const std::string& Destination() const { return m_destination; }

 private:
  StagedFile(std::string path, std::string destination, std::unique_ptr<File> file)
      : m_path(std::move(path)), m_destination(std::move(destination)), m_file(std::move(file)) {}
  std::string m_path;
  std::string m_destination;
  std::unique_ptr<File> m_file;
  bool m_placed = false;
};

// The path with every symbolic link (on Windows also every junction) on
// its way followed, when every part of it, the last one included, stays
// below the folder root: path itself where no link was met. nullopt when a
// link leads out of root (or in a circle), which the file layer then
// refuses like a file that cannot be opened. Parts that do not exist yet
// are taken as they are: they become folders and files of root's own.
std::optional<std::string> PathBelow(const std::string& root, const std::string& path);

// Renames from over to in one step: an existing to is replaced, never
// missing meanwhile (on Windows also a read-only one, which then is
// writable). The folder's new entry is on the disk only once the folder is
// flushed (SyncDirectory, SyncPaths). False and *error, when given, the
// system's reason when the rename failed.
bool RenameOver(const std::string& from, const std::string& to, SystemError* error = nullptr);

// Removes a file (a link itself, not what it leads to); false when there was
// none or it could not be removed.
bool RemoveFile(const std::string& path);

// Whether two Names that differ only in ASCII letter case reach one file
// here: true on Windows, false on POSIX systems.
bool FileNamesIgnoreCase();

// Puts the files and folders at paths, written before, on the disk: what
// must outlast a power cut before something that vouches for it is
// written. False at the first one that could not be, with its path in
// *failedPath and the system's reason in *error, when given.
bool SyncPaths(const std::vector<std::string>& paths, std::string* failedPath = nullptr,
               SystemError* error = nullptr);

// Puts a folder's entries (files created or renamed in it) on the disk.
// Windows keeps them in its file system's journal: there it does nothing.
// A file system that has no such flush for folders is no failure. False,
// and *error when given, when the flush failed.
bool SyncDirectory(const std::string& path, SystemError* error = nullptr);

// Creates one directory; false when it exists already or its parent is
// missing (or any other failure).
bool CreateOneDirectory(const std::string& path);

// Removes a directory that is empty; false when it is not, or is no
// directory, or cannot be removed.
bool RemoveEmptyDirectory(const std::string& path);

// Creates, in the order given, the directories named by the first n bytes
// of path for each n in ends (each the offset of a separator in path, in
// ascending order), like CreateOneDirectory, and returns those it made.
// Failures are ignored; once a directory could not be made and does not
// exist, no deeper one can be, and the rest are not tried. Nothing is made
// when the folders of path that exist lead out of root (PathBelow). On
// Windows each directory is written with '\' as separator. The work is
// linear in the length of path.
std::vector<std::string> CreateDirectoriesOnTheWay(const std::string& root, const std::string& path,
                                                   const std::vector<std::size_t>& ends);

// Bytes the current user may still write below path, or nullopt when the
// system cannot tell.
std::optional<std::uint64_t> FreeSpace(const std::string& path);

// Gives the file "normal" attributes: writable (and on Windows not hidden,
// system or archive). False when the file does not exist or the change
// failed.
bool SetNormalAttributes(const std::string& path);

// True when path names an existing directory entry of any kind.
bool PathExists(const std::string& path);

// The process's current working directory, or nullopt when it cannot be
// read. No separator is added or removed.
std::optional<std::string> CurrentDirectory();

// The separator that the program appends to a directory it was given:
// '\' on Windows, '/' on POSIX.
char DirectorySeparator();

// A text that the program composes itself (a package's Name, a suffix such
// as "\var\kiv\update.ini") with its separators as the system takes them:
// unchanged on Windows, every '\' as '/' on POSIX. Never for a folder the
// user chose. The length stays the same.
std::string SystemSeparators(std::string_view text);

// A path as the player's messages show it, with one kind of separator:
// every '/' as '\' on Windows (which takes both, so a game folder and a
// Name joined show C:\Games\A\usr/sbin mixed otherwise); unchanged on
// POSIX, where a '\' is part of a name.
std::string ShownPath(std::string_view path);

// Turns a package's Name (bytes in the system's 8-bit code page) into the
// UTF-8 text that is appended to the game directory: unchanged on POSIX,
// decoded with the ANSI code page on Windows.
std::string PackageNameToUtf8(const std::string& name);

}  // namespace velmora::platform
