// A whole file seen as read-only memory, for a publisher's tools that read
// files far larger than they may hold: the system reads pages in as they
// are touched and, once Release gives them back, reads them again from the
// file should they be touched again, so what stays resident is what is in
// use, not the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/system_error.h"

namespace velmora::platform {

class MappedFile {
 public:
  // The regular file at path (UTF-8, as File::Open takes it) mapped whole;
  // nullptr when it cannot be opened or mapped, and then *error, when
  // given, receives the system's reason (none for a path that is not a
  // regular file). The file must not shrink while it is mapped.
  static std::unique_ptr<MappedFile> Open(const std::string& path, SystemError* error = nullptr);

  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::span<const unsigned char> Bytes() const { return {m_data, m_size}; }
  // Takes the whole pages within bytes (a part of Bytes()) out of the
  // resident set; their content stays readable, from the file. Partial
  // pages at either end stay, and bytes outside the mapping are ignored.
  void Release(std::span<const unsigned char> bytes) const;

  struct Impl;

 private:
  MappedFile(std::unique_ptr<Impl> impl, const unsigned char* data, std::size_t size);
  std::unique_ptr<Impl> m_impl;
  const unsigned char* m_data;
  std::size_t m_size;
};

}  // namespace velmora::platform
