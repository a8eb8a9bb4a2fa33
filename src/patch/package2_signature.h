// Signatures of format-2 packages: the same 92-byte block as format 1 (see
// signature.h), over a message that a reader never holds whole. Ed25519ph
// (RFC 8032, the message prehashed with SHA-512) takes the bytes in pieces,
// so a package of any size is signed and checked in one pass. The message
// is package2::kSignedPrefix followed by every byte before the block.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "patch/signature.h"

namespace velmora {

class PrehashedMessage {
 public:
  // Starts with package2::kSignedPrefix already taken.
  PrehashedMessage();
  // Starts with prefix taken: what else than a package the key signs.
  explicit PrehashedMessage(std::string_view prefix);
  ~PrehashedMessage();
  PrehashedMessage(const PrehashedMessage&) = delete;
  PrehashedMessage& operator=(const PrehashedMessage&) = delete;

  void Update(std::span<const std::uint8_t> bytes);
  std::array<std::uint8_t, signature::kSignatureSize> Sign(const SecretKey& key) const;
  bool Verify(const std::array<std::uint8_t, signature::kSignatureSize>& signature,
              const PublicKey& key) const;

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

// The block that follows the signed bytes.
std::vector<std::uint8_t> SignatureBlockBytes(
    const KeyId& id, const std::array<std::uint8_t, signature::kSignatureSize>& signature);

// The verdict on block (found at the end of the file, its signedLength the
// bytes that message took) against keys.
Verification VerifyPrehashed(const BlockSearch& block, const PrehashedMessage& message,
                             const PublisherKeys& keys);

// For the publisher's tools, on a format-2 file in memory: the file with a
// new block (an old one is dropped; a damaged one throws
// std::runtime_error), and the verdict on its block.
std::vector<std::uint8_t> SignPackage2(std::span<const std::uint8_t> file, const SecretKey& key);
Verification VerifyPackage2(std::span<const std::uint8_t> file, const PublisherKeys& keys);

}  // namespace velmora
