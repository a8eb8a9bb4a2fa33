/*
 * Hashes a stream in call order, either directly in the caller or through a bounded queue to one
 * worker. The caller fills a piece, queues it, and gets it back through a free list once hashed.
 * The mutex guards the queue, free list and flags; while a worker runs, it alone touches the hash,
 * outside the lock, until it reports done.
 */
#include "patch/piped_hash.h"

#include <algorithm>
#include <system_error>

namespace velmora {

namespace {

constexpr std::uint64_t kOnThread = std::uint64_t{4} << 20;
constexpr std::size_t kPiece = std::size_t{1} << 20;
// Pieces in flight: the hash keeps up with a disk's writes, so a few are
// enough to let neither side wait.
constexpr std::size_t kPieces = 4;

}  // namespace

PipedHash::PipedHash(std::uint64_t size) {
  if (size < kOnThread) return;
  // Where the system gives no thread, the bytes are hashed where they come.
  try {
    m_thread = std::jthread([this] { Work(); });
  } catch (const std::system_error&) {
  }
}

PipedHash::~PipedHash() {
  if (!m_thread.joinable()) return;
  {
    const std::lock_guard lock(m_mutex);
    // Work takes no stop token, so the jthread's own stop request would not wake it; this flag
    // does.
    m_ending = true;
  }
  m_changed.notify_all();
}

void PipedHash::Update(const std::uint8_t* bytes, std::size_t n) {
  if (!m_thread.joinable()) {
    m_hash.Update({bytes, n});
    return;
  }
  while (n > 0) {
    if (!m_filling) m_filling = TakeFree();
    std::vector<std::uint8_t>& piece = *m_filling;
    // Starting with no piece, 2.5 MiB queues two full ones and leaves half a MiB for the next
    // Update or Final.
    const std::size_t take = std::min(n, kPiece - piece.size());
    piece.insert(piece.end(), bytes, bytes + take);
    bytes += take;
    n -= take;
    if (piece.size() == kPiece) Hand();
  }
}

ContentHashValue PipedHash::Final() {
  if (!m_thread.joinable()) return m_hash.Final();
  if (m_filling) Hand();
  {
    std::unique_lock lock(m_mutex);
    m_ending = true;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_done; });
  }
  return m_hash.Final();
}

PipedHash::Piece PipedHash::TakeFree() {
  std::unique_lock lock(m_mutex);
  // With four pieces made and none free, the caller waits here, which caps the copies at 4 MiB.
  m_changed.wait(lock, [this] { return !m_free.empty() || m_made < kPieces; });
  if (m_free.empty()) {
    ++m_made;
    auto piece = std::make_unique<std::vector<std::uint8_t>>();
    piece->reserve(kPiece);
    return piece;
  }
  Piece piece = std::move(m_free.back());
  m_free.pop_back();
  piece->clear();
  return piece;
}

void PipedHash::Hand() {
  {
    const std::lock_guard lock(m_mutex);
    m_full.push_back(std::move(m_filling));
  }
  m_changed.notify_all();
}

void PipedHash::Work() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    m_changed.wait(lock, [this] { return !m_full.empty() || m_ending; });
    // Ending counts only once the queue is empty, so pieces queued before it are still hashed.
    if (m_full.empty()) break;
    Piece piece = std::move(m_full.front());
    m_full.pop_front();
    lock.unlock();
    m_hash.Update(*piece);
    lock.lock();
    m_free.push_back(std::move(piece));
    m_changed.notify_all();
  }
  m_done = true;
  m_changed.notify_all();
}

}  // namespace velmora
