// The hash a feed lists for each package, BLAKE2b-256 (libsodium's
// crypto_generichash, no key), and its computation over a stream: at once,
// or on a thread of its own, so that hashing a download overlaps its
// transfer instead of adding to it.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora {

namespace feed {
inline constexpr std::size_t kHashSize = 32;
}  // namespace feed

using FeedHash = std::array<std::uint8_t, feed::kHashSize>;

// Lowercase hexadecimal.
std::string HashText(const FeedHash& hash);

class FeedHasher {
 public:
  FeedHasher();
  void Add(const void* data, std::size_t size);
  FeedHash Finish();

 private:
  alignas(64) std::array<std::uint8_t, 384> m_state;
};

// The bytes handed over are copied; at most kQueueLimit of them wait, so
// memory stays bounded whatever the stream's length.
class BackgroundHasher {
 public:
  static constexpr std::size_t kQueueLimit = std::size_t{16} << 20;

  BackgroundHasher();
  ~BackgroundHasher();
  BackgroundHasher(const BackgroundHasher&) = delete;
  BackgroundHasher& operator=(const BackgroundHasher&) = delete;

  // The next bytes of the stream; waits while the queue is full.
  void Add(const void* data, std::size_t size);
  // The hash of everything added since the start or the last Finish or
  // Reset, once it is hashed; the next byte starts a new stream.
  FeedHash Finish();
  // Forgets the stream so far.
  void Reset();

 private:
  void Loop();
  // With m_mutex held: waits until every piece is hashed.
  void Drain(std::unique_lock<std::mutex>& lock);

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<std::vector<char>> m_pieces;
  std::size_t m_queued = 0;
  bool m_busy = false;  // a piece is being hashed
  bool m_stop = false;
  FeedHasher m_hasher;
  std::thread m_thread;
};

}  // namespace velmora
