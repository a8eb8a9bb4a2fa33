// Files that are built beside their target and then put in its place: an
// old file read at any offset, a new one written in order and made durable,
// the rename that replaces the target, and the room a folder has left.
// Paths as for platform::File.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/system_error.h"

namespace velmora::platform {

// An existing file read with positioned reads: no shared position, so a
// reader may jump back and forth without seeking.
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

// A new file, written front to back; whatever had its name before is
// removed first (never followed, if it is a link). Nothing is
// durable until Commit() has returned true.
// The piece in which staged files are read and written.
inline constexpr std::size_t kStagedPieceSize = std::size_t{1} << 20;

class DurableFile {
 public:
  static std::unique_ptr<DurableFile> Create(const std::string& path, SystemError* error = nullptr);
  ~DurableFile();
  DurableFile(const DurableFile&) = delete;
  DurableFile& operator=(const DurableFile&) = delete;

  bool Write(const void* data, std::size_t n);
  // Writes what is buffered, asks the system to put it on the disk and
  // closes the file.
  bool Commit();
  SystemError LastError() const { return m_lastError; }

  struct Impl;

 private:
  explicit DurableFile(std::unique_ptr<Impl> impl);
  bool Drain();
  // Writes n bytes through the system, setting m_lastError on failure.
  bool WriteOut(const unsigned char* data, std::size_t n);
  std::unique_ptr<Impl> m_impl;
  std::unique_ptr<unsigned char[]> m_buffer;
  std::size_t m_buffered = 0;
  bool m_failed = false;
  SystemError m_lastError;
};

// Puts from in the place of to in one step: to is either its old or its
// new content at every moment, also across a power loss once the folder is
// flushed. A read-only to is replaced as well.
bool ReplaceWithFile(const std::string& from, const std::string& to, SystemError* error = nullptr);

// Asks the system to put the folder's entries (the names of files renamed
// into it) on the disk. Where the system has no such call this does
// nothing.
void SyncFolder(const std::string& path);

// Bytes the current user may still write below path, or nullopt when the
// system cannot tell.
std::optional<std::uint64_t> FreeSpace(const std::string& path);

}  // namespace velmora::platform
