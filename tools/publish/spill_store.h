// Bytes a publisher's tool makes faster than it may hold them (a large
// file's section, a compressed body): kept in memory while they are few,
// then in a temporary file of their own, which goes when the store does,
// on every path.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "patch/package2_writer.h"
#include "platform/file.h"

namespace velmora::tool {

class SpillStore {
 public:
  // Bytes go to a file in folder once they are more than inMemory, or
  // more than budget has left: every store that shares one budget holds
  // at most that many bytes in memory together. budget must outlive the
  // store.
  SpillStore(std::filesystem::path folder, std::size_t inMemory,
             std::atomic<std::uint64_t>& budget);
  ~SpillStore();
  SpillStore(const SpillStore&) = delete;
  SpillStore& operator=(const SpillStore&) = delete;

  // Throws std::runtime_error naming the temporary file and the system's
  // reason when it cannot be made or written.
  void Append(std::span<const std::uint8_t> bytes);
  ByteSink Sink() {
    return [this](std::span<const std::uint8_t> bytes) { Append(bytes); };
  }
  std::uint64_t Size() const { return m_size; }
  // Ends appending: the file, if any, is closed until it is read, so that
  // many stores do not hold as many open files.
  void Seal();
  // Every byte appended, from the first; more than one source may be read,
  // one after the other, once appending is over.
  ByteSource Source();
  // Appends everything to out.
  void CopyTo(ByteVector& out);

 private:
  void Spill();
  std::filesystem::path m_folder;
  std::size_t m_inMemory;
  std::atomic<std::uint64_t>& m_budget;
  std::uint64_t m_taken = 0;  // of m_budget
  ByteVector m_bytes;
  std::filesystem::path m_path;  // empty while in memory
  std::unique_ptr<platform::File> m_file;
  std::uint64_t m_size = 0;
};

// The folder temporary files go to: the one out (a file to be written) is
// in, where the package will be anyway.
std::filesystem::path SpillFolderFor(const std::string& out);

}  // namespace velmora::tool
