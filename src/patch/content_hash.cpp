/*
 * Feeds bytes into one libsodium state: construct, Update as often as needed, then Final once,
 * after which the object is spent. Of does all three for one buffer.
 */
#include "patch/content_hash.h"

#include <sodium.h>

#include <stdexcept>

namespace velmora {

struct ContentHash::State {
  crypto_generichash_state sodium;
};

ContentHash::ContentHash() : m_state(std::make_unique<State>()) {
  // sodium_init returns 1 when the library is already running, so only a negative result is a
  // failure.
  if (sodium_init() < 0) throw std::runtime_error("the cryptography library cannot start");
  crypto_generichash_init(&m_state->sodium, nullptr, 0, ContentHashValue{}.size());
}

ContentHash::~ContentHash() = default;

void ContentHash::Update(std::span<const std::uint8_t> bytes) {
  crypto_generichash_update(&m_state->sodium, bytes.data(), bytes.size());
}

ContentHashValue ContentHash::Final() {
  ContentHashValue value;
  crypto_generichash_final(&m_state->sodium, value.data(), value.size());
  return value;
}

ContentHashValue ContentHash::Of(std::span<const std::uint8_t> bytes) {
  ContentHash hash;
  hash.Update(bytes);
  return hash.Final();
}

}  // namespace velmora
