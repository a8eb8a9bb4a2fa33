// BLAKE2b-256 (ContentHash) of a long run of bytes, taken on a thread of
// its own beside the work that makes or reads them: the bytes are copied
// into pieces that the thread hashes while the next ones come. A short run
// is hashed where it comes, a thread costing more than it saves. (The
// publisher's HashOnThread hashes a content it holds whole.)
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "patch/content_hash.h"

namespace velmora {

class PipedHash {
 public:
  // size: about how many bytes will come.
  explicit PipedHash(std::uint64_t size);
  ~PipedHash();
  PipedHash(const PipedHash&) = delete;
  PipedHash& operator=(const PipedHash&) = delete;

  void Update(const std::uint8_t* bytes, std::size_t n);
  // Once, after the last Update.
  ContentHashValue Final();

 private:
  using Piece = std::unique_ptr<std::vector<std::uint8_t>>;
  Piece TakeFree();
  void Hand();
  void Work();

  ContentHash m_hash;
  Piece m_filling;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<Piece> m_full;
  std::vector<Piece> m_free;
  std::size_t m_made = 0;
  bool m_ending = false;
  bool m_done = false;
  // Last: ends, and is joined, before what it uses goes.
  std::jthread m_thread;
};

}  // namespace velmora
