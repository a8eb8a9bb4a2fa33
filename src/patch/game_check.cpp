/*
 * Compares an installed game with its manifest by running two ordered sequences side by side: the
 * entries and the folder walk. The calling thread looks up each entry's file and settles missing,
 * wrong-kind and wrong-size files itself; the others go block by block into a bounded queue that
 * worker threads empty. The worker that finishes a file's last block turns its bad blocks into a
 * finding. Findings thus arrive from several threads in no fixed order, so they are collected
 * under a mutex and sorted once the queue has drained.
 */
#include "patch/game_check.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/file.h"

namespace velmora {

std::string GamePath(const std::string& gameDir, const std::string& name) {
  return gameDir + platform::SystemSeparators(platform::PackageNameToUtf8(name));
}

namespace {

// The piece in which blocks are read.
constexpr std::size_t kPiece = std::size_t{1} << 20;

// One file whose blocks are being hashed; the last block done decides.
struct FileJob {
  ManifestEntry entry;
  std::string path;
  // The status the calling thread saw before it queued the blocks; a later difference means the
  // file was written to.
  platform::PathStatus before;
  std::atomic<std::uint64_t> remaining{0};
  // Guards badBlocks and changing while several workers hash blocks of the same file.
  std::mutex mutex;
  std::vector<std::uint64_t> badBlocks;
  bool changing = false;
};

struct BlockJob {
  // Shared by the file's blocks, so the entry stays in memory until the last of them is done.
  std::shared_ptr<FileJob> file;
  std::uint64_t block = 0;
};

// Hashes one block of the file at path; false when it cannot be read whole.
bool BlockMatches(const std::string& path, std::uint64_t offset, std::uint32_t length,
                  const ContentHashValue& hash, std::vector<std::uint8_t>& buffer) {
  const std::unique_ptr<platform::ReadAtFile> file = platform::ReadAtFile::Open(path);
  if (!file) return false;
  ContentHash content;
  std::uint64_t done = 0;
  while (done < length) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
    // A short read means the file ends early or cannot be read: the block then counts as not
    // matching.
    if (file->ReadAt(offset + done, buffer.data(), want) != want) return false;
    content.Update(std::span<const std::uint8_t>(buffer.data(), want));
    done += want;
  }
  return content.Final() == hash;
}

class BlockHashers {
 public:
  // Eight threads give room for 32 waiting blocks. With no threads the capacity would be 0 and
  // Push would wait forever, so callers pass at least one.
  explicit BlockHashers(unsigned threads) : m_capacity(std::size_t{4} * threads) {
    for (unsigned i = 0; i < threads; ++i) m_threads.emplace_back([this] { Work(); });
  }
  ~BlockHashers() { Stop(); }
  BlockHashers(const BlockHashers&) = delete;
  BlockHashers& operator=(const BlockHashers&) = delete;

  // Waits while the queue is full, calling wait() every tenth of a second.
  void Push(BlockJob job, const std::function<void()>& wait) {
    std::unique_lock lock(m_mutex);
    while (m_queue.size() >= m_capacity) {
      m_space.wait_for(lock, std::chrono::milliseconds(100));
      // Unlocked while the callback runs, so that a slow one does not keep workers from taking
      // blocks.
      lock.unlock();
      wait();
      lock.lock();
    }
    m_queue.push_back(std::move(job));
    m_work.notify_one();
  }

  // Waits for every block to be hashed.
  void Drain(const std::function<void()>& wait) {
    std::unique_lock lock(m_mutex);
    while (!m_queue.empty() || m_busy > 0) {
      m_idle.wait_for(lock, std::chrono::milliseconds(100));
      lock.unlock();
      wait();
      lock.lock();
    }
  }

  std::atomic<std::uint64_t> hashed{0};
  // Runs on a worker thread. It must be set before the first Push, since workers read it without a
  // lock.
  std::function<void(FileJob&)> finished;

 private:
  void Stop() {
    {
      std::lock_guard lock(m_mutex);
      m_stopping = true;
    }
    m_work.notify_all();
    for (std::thread& thread : m_threads) thread.join();
  }

  void Work() {
    std::vector<std::uint8_t> buffer(kPiece);
    while (true) {
      BlockJob job;
      {
        std::unique_lock lock(m_mutex);
        m_work.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        // Stopping alone does not end a worker: blocks still queued are hashed first.
        if (m_queue.empty()) return;
        job = std::move(m_queue.front());
        m_queue.pop_front();
        ++m_busy;
      }
      m_space.notify_one();
      Hash(job, buffer);
      {
        std::lock_guard lock(m_mutex);
        --m_busy;
      }
      m_idle.notify_all();
    }
  }

  void Hash(const BlockJob& job, std::vector<std::uint8_t>& buffer) {
    FileJob& file = *job.file;
    const std::uint64_t offset = job.block * manifest::kBlockSize;
    const std::uint32_t length = BlockLengthOf(file.entry.size, job.block);
    const ContentHashValue& hash = file.entry.blocks[job.block].hash;
    bool matches = false;
    bool changing = false;
    // A file written to while it is read is read once more: a game that
    // was just closed may still be flushing it.
    std::optional<platform::PathStatus> before = file.before;
    // If the status goes from A to B during the first read and is still B after the second, the
    // second read's result counts. If it has moved on to C, the block is recorded as bad even when
    // its hash matches. A file that vanishes has no status both times, so it ends as bad but not
    // as changing.
    for (int attempt = 0; attempt < 2; ++attempt) {
      matches = BlockMatches(file.path, offset, length, hash, buffer);
      const std::optional<platform::PathStatus> now = platform::StatusOf(file.path);
      changing = now != before;
      if (!changing) break;
      before = now;
    }
    // Counted once per block, also after a second read or a failed one, so that progress does not
    // overshoot.
    hashed += length;
    if (!matches || changing) {
      std::lock_guard lock(file.mutex);
      file.badBlocks.push_back(job.block);
      file.changing = file.changing || changing;
    }
    // Comes after the bad block is recorded: whoever brings the count to 0 knows that the other
    // workers are through with the file, and finished may read it without the lock and move from
    // it.
    if (--file.remaining == 0) finished(file);
  }

  const std::size_t m_capacity;
  std::mutex m_mutex;
  std::condition_variable m_work;
  std::condition_variable m_space;
  std::condition_variable m_idle;
  std::deque<BlockJob> m_queue;
  // Blocks taken but not yet done. Raised under the same lock as the pop, so Drain cannot see an
  // empty queue and miss a block still being hashed.
  unsigned m_busy = 0;
  bool m_stopping = false;
  std::vector<std::thread> m_threads;
};

FileFinding Finding(ManifestEntry entry, FileFinding::State state) {
  FileFinding finding;
  finding.entry = std::move(entry);
  finding.state = state;
  return finding;
}

bool IsLeftover(const std::string& name) { return name.ends_with(kBuiltBesideSuffix); }

}  // namespace

std::optional<ManifestError> CheckGame(const std::string& gameDir, ManifestReader& reader,
                                       const GameCheckOptions& options, GameCheckReport* report) {
  *report = {};
  const std::uint64_t total = reader.Summary().totalBytes;
  std::mutex findingsMutex;
  std::vector<FileFinding> findings;
  auto record = [&](FileFinding finding) {
    std::lock_guard lock(findingsMutex);
    findings.push_back(std::move(finding));
  };

  std::uint64_t skipped = 0;  // bytes of files not hashed (missing, another size)
  BlockHashers hashers(std::max(1u, options.threads));
  hashers.finished = [&](FileJob& file) {
    if (file.badBlocks.empty()) return;
    // Workers finish in any order: block 7 may be recorded before block 3.
    std::sort(file.badBlocks.begin(), file.badBlocks.end());
    FileFinding finding = Finding(std::move(file.entry), FileFinding::State::kDamaged);
    finding.badBlocks = std::move(file.badBlocks);
    finding.changing = file.changing;
    record(std::move(finding));
  };
  auto showProgress = [&] {
    if (options.progress) options.progress(hashers.hashed.load() + skipped, total);
  };

  platform::TreeWalk walk(gameDir);
  std::string walked;
  platform::EntryKind walkedKind = platform::EntryKind::kOther;
  bool walking = walk.Next(&walked, &walkedKind);
  // One step of the merge, which relies on both sides being in tree order. With the walk at a, b,
  // d and the entry c, it reports a and b and stops at d, which waits for a later entry. A name
  // equal to the entry's is passed over unreported; a null name takes all that is left.
  auto takeUnknownBefore = [&](const std::string* name) {
    while (walking && (name == nullptr ||
                       platform::CompareTreeOrder(walked, *name) == std::strong_ordering::less)) {
      if (std::find(options.ownFiles.begin(), options.ownFiles.end(), walked) ==
          options.ownFiles.end()) {
        (IsLeftover(walked) ? report->leftovers : report->unknown).push_back(walked);
      }
      walking = walk.Next(&walked, &walkedKind);
    }
    if (walking && name != nullptr && walked == *name) walking = walk.Next(&walked, &walkedKind);
  };

  ManifestEntry entry;
  while (reader.Next(&entry)) {
    ++report->files;
    report->bytes += entry.size;
    takeUnknownBefore(&entry.name);
    std::string path = GamePath(gameDir, entry.name);
    const std::optional<platform::PathStatus> status = platform::StatusOf(path);
    if (!status) {
      skipped += entry.size;
      record(Finding(std::move(entry), FileFinding::State::kMissing));
      continue;
    }
    if (status->kind != platform::EntryKind::kFile) {
      skipped += entry.size;
      FileFinding finding = Finding(std::move(entry), FileFinding::State::kNotAFile);
      finding.kind = status->kind;
      record(std::move(finding));
      continue;
    }
    // Another size needs no hashing. The finding keeps badBlocks empty, which stands for every
    // block.
    if (status->size != entry.size) {
      skipped += entry.size;
      record(Finding(std::move(entry), FileFinding::State::kDamaged));
      continue;
    }
    if (entry.blocks.empty()) continue;
    auto file = std::make_shared<FileJob>();
    file->path = std::move(path);
    file->before = *status;
    // Set to the full count before the first Push; counted up block by block, it could reach 0
    // while blocks were still to be queued.
    file->remaining = entry.blocks.size();
    const std::uint64_t blocks = entry.blocks.size();
    file->entry = std::move(entry);
    for (std::uint64_t block = 0; block < blocks; ++block) {
      hashers.Push({file, block}, showProgress);
    }
    entry = {};
  }
  // After this no worker records anything more, so findings can be used below without its mutex.
  hashers.Drain(showProgress);
  takeUnknownBefore(nullptr);
  showProgress();
  // After a failed read the rest of the walk has been listed as unknown, though entries not
  // reached may name it: the report counts only when nullopt is returned.
  if (reader.Error()) return reader.Error();
  std::sort(findings.begin(), findings.end(), [](const FileFinding& a, const FileFinding& b) {
    return platform::CompareTreeOrder(a.entry.name, b.entry.name) == std::strong_ordering::less;
  });
  report->findings = std::move(findings);
  return std::nullopt;
}

}  // namespace velmora
