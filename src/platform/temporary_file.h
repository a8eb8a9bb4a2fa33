// A file for a tool's own scratch bytes, that no path leads to once it is
// made and that goes with its handle, also when the process is killed: on
// POSIX its name is removed at once, on Windows the system deletes it when
// the last handle closes. Bytes are appended and read back at any offset,
// from any thread (one call at a time is the caller's to keep).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/system_error.h"

namespace velmora::platform {

class TemporaryFile {
 public:
  // A new file in folder (UTF-8), its name starting with prefix; nullptr
  // when it cannot be made, and then *error, when given, receives the
  // system's reason.
  static std::unique_ptr<TemporaryFile> Create(const std::string& folder, const std::string& prefix,
                                               SystemError* error = nullptr);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // The path it was made at, for messages.
  const std::string& Path() const { return m_path; }
  // Appends n bytes; false, with LastError, when not all were written.
  bool Append(const void* data, std::size_t n);
  std::uint64_t Size() const { return m_size; }
  // Reads up to n bytes at offset; fewer only at the end or on a failure
  // (LastError).
  std::size_t ReadAt(std::uint64_t offset, void* buffer, std::size_t n);
  SystemError LastError() const { return m_lastError; }

  struct Impl;

 private:
  TemporaryFile(std::unique_ptr<Impl> impl, std::string path);
  std::unique_ptr<Impl> m_impl;
  std::string m_path;
  std::uint64_t m_size = 0;
  SystemError m_lastError;
};

}  // namespace velmora::platform
