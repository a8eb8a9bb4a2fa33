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
#include <string>
#include <string_view>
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
  // chose: when the final component is a symbolic link, it is followed
  // only to a place below root, else refused like a file that cannot be
  // opened (with no system reason). *opened, when given, receives the path
  // that was opened: path itself, or the link's destination.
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
  explicit File(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

// Renames from over to in one step (an existing to is replaced, never
// missing meanwhile), then puts the folder's new entry on the disk. False
// and *error, when given, the system's reason when the rename failed.
bool RenameOver(const std::string& from, const std::string& to, SystemError* error = nullptr);

// Gives the file to the permission bits of the file from, when from
// exists: a file that replaces another keeps who may read and write it.
// On Windows, where a new file takes its folder's access rules, nothing.
void CopyPermissions(const std::string& from, const std::string& to);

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
bool SyncDirectory(const std::string& path);

// Creates one directory; false when it exists already or its parent is
// missing (or any other failure).
bool CreateOneDirectory(const std::string& path);

// Creates, in the order given, the directories named by the first n bytes
// of path for each n in ends (each the offset of a separator in path, in
// ascending order), like CreateOneDirectory. Failures are ignored; once a
// directory could not be made and does not exist, no deeper one can be, and
// the rest are not tried. On Windows each directory is written with '\'
// as separator. The work is linear in the length of path.
void CreateDirectoriesOnTheWay(const std::string& path, const std::vector<std::size_t>& ends);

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
