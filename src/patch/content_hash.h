// BLAKE2b-256 (libsodium's crypto_generichash, no key) taken in pieces: the
// hash that manifests and the store name every content and block by.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace velmora {

using ContentHashValue = std::array<std::uint8_t, 32>;

class ContentHash {
 public:
  ContentHash();
  ~ContentHash();
  ContentHash(const ContentHash&) = delete;
  ContentHash& operator=(const ContentHash&) = delete;

  void Update(std::span<const std::uint8_t> bytes);
  ContentHashValue Final();

  static ContentHashValue Of(std::span<const std::uint8_t> bytes);

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

}  // namespace velmora
