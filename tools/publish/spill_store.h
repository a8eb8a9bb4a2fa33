// Bytes a publisher's tool makes faster than it may hold them (a large
// file's section, a compressed body): kept in memory while they are few,
// then in one temporary file that the stores of a run share, which no
// path leads to and which goes with the run, however it ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "patch/package2_writer.h"
#include "platform/temporary_file.h"

namespace velmora::tool {

// The temporary file, made in folder the first time a store needs it;
// stores on any thread append to it and read from it.
class SpillFile {
 public:
  explicit SpillFile(std::filesystem::path folder) : m_folder(std::move(folder)) {}

  // Where bytes went in the file. Throws std::runtime_error naming the
  // file and the system's reason when it cannot be made or written.
  std::uint64_t Append(std::span<const std::uint8_t> bytes);
  // Fills into from offset; throws std::runtime_error as Append does.
  void Read(std::uint64_t offset, std::span<std::uint8_t> into);

 private:
  std::filesystem::path m_folder;
  std::mutex m_lock;
  std::unique_ptr<platform::TemporaryFile> m_file;
};

class SpillStore {
 public:
  // Bytes go to file once they are more than inMemory, or more than
  // budget has left: every store that shares one budget holds at most that
  // many bytes in memory together. file and budget must outlive the
  // store.
  SpillStore(SpillFile& file, std::size_t inMemory, std::atomic<std::uint64_t>& budget);
  ~SpillStore();
  SpillStore(const SpillStore&) = delete;
  SpillStore& operator=(const SpillStore&) = delete;

  // Throws std::runtime_error as SpillFile::Append does.
  void Append(std::span<const std::uint8_t> bytes);
  ByteSink Sink() {
    return [this](std::span<const std::uint8_t> bytes) { Append(bytes); };
  }
  std::uint64_t Size() const { return m_size; }
  // Every byte appended, from the first; any number of sources may be read,
  // once appending is over.
  ByteSource Source() const;
  // Appends everything to out.
  void CopyTo(ByteVector& out) const;

 private:
  void Spill();
  struct Extent {
    std::uint64_t offset;  // in the file
    std::uint64_t size;
  };
  SpillFile& m_file;
  std::size_t m_inMemory;
  std::atomic<std::uint64_t>& m_budget;
  std::uint64_t m_taken = 0;  // of m_budget
  ByteVector m_bytes;
  bool m_spilled = false;
  std::vector<Extent> m_extents;  // once spilled
  std::uint64_t m_size = 0;
};

// The folder temporary files go to: the one out (a file to be written) is
// in, where the package will be anyway.
std::filesystem::path SpillFolderFor(const std::string& out);

}  // namespace velmora::tool
