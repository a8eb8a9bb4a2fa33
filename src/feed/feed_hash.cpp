/*
 * Hashes a byte stream with libsodium, either on the caller's thread or through a queue that one
 * worker thread empties in order. The worker hashes with the mutex released, so Finish and Reset
 * drain the queue before they touch the shared hasher. Producer, worker and drainers wait on one
 * condition variable, hence notify_all throughout.
 */
#include "feed/feed_hash.h"

#include <sodium.h>

#include <utility>

namespace velmora {

std::string HashText(const FeedHash& hash) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t b : hash) {
    // High half first: 0xA7 gives "a7".
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 15]);
  }
  return text;
}

// The header holds the state as raw bytes; a libsodium state that outgrew them stops the build
// here.
static_assert(sizeof(crypto_generichash_state) <= 384 && alignof(crypto_generichash_state) <= 64);

FeedHasher::FeedHasher() {
  crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(m_state.data()), nullptr, 0,
                          feed::kHashSize);
}

void FeedHasher::Add(const void* data, std::size_t size) {
  crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(m_state.data()),
                            static_cast<const unsigned char*>(data), size);
}

FeedHash FeedHasher::Finish() {
  FeedHash hash{};
  crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(m_state.data()), hash.data(),
                           hash.size());
  return hash;
}

// m_thread is declared last, so everything Loop uses exists before it starts.
BackgroundHasher::BackgroundHasher() : m_thread([this] { Loop(); }) {}

BackgroundHasher::~BackgroundHasher() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  m_changed.notify_all();
  m_thread.join();
}

void BackgroundHasher::Add(const void* data, std::size_t size) {
  if (size == 0) return;
  const char* bytes = static_cast<const char*>(data);
  std::vector<char> piece(bytes, bytes + size);
  std::unique_lock<std::mutex> lock(m_mutex);
  // A piece larger than the limit still goes in, alone.
  m_changed.wait(lock, [&] { return m_queued == 0 || m_queued + size <= kQueueLimit; });
  m_queued += size;
  m_pieces.push_back(std::move(piece));
  lock.unlock();
  m_changed.notify_all();
}

void BackgroundHasher::Drain(std::unique_lock<std::mutex>& lock) {
  // An empty queue is not enough: the last piece leaves it before being hashed.
  m_changed.wait(lock, [&] { return m_pieces.empty() && !m_busy; });
}

FeedHash BackgroundHasher::Finish() {
  std::unique_lock<std::mutex> lock(m_mutex);
  Drain(lock);
  const FeedHash hash = m_hasher.Finish();
  // A finalised state cannot take more bytes.
  m_hasher = FeedHasher();
  return hash;
}

void BackgroundHasher::Reset() {
  std::unique_lock<std::mutex> lock(m_mutex);
  Drain(lock);
  m_hasher = FeedHasher();
}

void BackgroundHasher::Loop() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    m_changed.wait(lock, [&] { return m_stop || !m_pieces.empty(); });
    // Testing the queue, not m_stop, lets pieces queued before destruction still be hashed.
    if (m_pieces.empty()) return;  // stopped, nothing left
    std::vector<char> piece = std::move(m_pieces.front());
    m_pieces.pop_front();
    m_busy = true;
    lock.unlock();
    // Only this thread touches the hasher while m_busy is set.
    m_hasher.Add(piece.data(), piece.size());
    lock.lock();
    m_busy = false;
    // Subtracted only now, so kQueueLimit also counts the piece being hashed.
    m_queued -= piece.size();
    m_changed.notify_all();
  }
}

}  // namespace velmora
