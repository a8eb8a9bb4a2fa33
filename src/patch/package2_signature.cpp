/*
 * Signs and verifies format-2 packages through libsodium's multi-part signing calls. Both
 * directions feed a PrehashedMessage the bytes that FindSignatureBlock puts before the block.
 * SignPackage2 then finishes it into a signature and appends the block, while VerifyPackage2 hands
 * it to VerifyPrehashed for the verdict. A caller that reads a package in pieces can fill its own
 * message and call VerifyPrehashed directly, once every signed byte has gone in, in file order.
 */
#include "patch/package2_signature.h"

#include <sodium.h>

#include <stdexcept>

#include "patch/format2/layout.h"
#include "patch/format1/layout.h"

namespace velmora {

namespace sig = signature;

struct PrehashedMessage::State {
  crypto_sign_state sodium;
};

PrehashedMessage::PrehashedMessage() : PrehashedMessage(package2::kSignedPrefix) {}

PrehashedMessage::PrehashedMessage(std::string_view prefix) : m_state(std::make_unique<State>()) {
  // sodium_init returns 1 when the library is already running, so only a negative result is a
  // failure and each message can call it.
  if (sodium_init() < 0) throw std::runtime_error("the cryptography library cannot start");
  crypto_sign_init(&m_state->sodium);
  // The prefix is hashed first, so a signature made under one prefix does not verify under a
  // different one.
  crypto_sign_update(&m_state->sodium, reinterpret_cast<const unsigned char*>(prefix.data()),
                     prefix.size());
}

// Defined here because unique_ptr needs the complete State to delete it.
PrehashedMessage::~PrehashedMessage() = default;

void PrehashedMessage::Update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) crypto_sign_update(&m_state->sodium, bytes.data(), bytes.size());
}

std::array<std::uint8_t, sig::kSignatureSize> PrehashedMessage::Sign(const SecretKey& key) const {
  // Finishing consumes the state; a copy keeps this message usable.
  crypto_sign_state finished = m_state->sodium;
  std::array<std::uint8_t, sig::kSignatureSize> signature;
  crypto_sign_final_create(&finished, signature.data(), nullptr, key.m_key->data());
  sodium_memzero(&finished, sizeof finished);
  return signature;
}

bool PrehashedMessage::Verify(const std::array<std::uint8_t, sig::kSignatureSize>& signature,
                              const PublicKey& key) const {
  // Finishing works on a copy here too, so one message can be checked against several keys.
  crypto_sign_state finished = m_state->sodium;
  std::array<std::uint8_t, sig::kSignatureSize> copy = signature;
  return crypto_sign_final_verify(&finished, copy.data(), key.Bytes().data()) == 0;
}

std::vector<std::uint8_t> SignatureBlockBytes(
    const KeyId& id, const std::array<std::uint8_t, sig::kSignatureSize>& signature) {
  // The vector starts zeroed, so a byte that no field covers is zero.
  std::vector<std::uint8_t> block(sig::kBlockSize);
  std::copy(sig::kBlockMagic.begin(), sig::kBlockMagic.end(), block.begin());
  std::copy(id.begin(), id.end(), block.begin() + sig::kKeyIdOffset);
  std::copy(signature.begin(), signature.end(), block.begin() + sig::kSignatureOffset);
  package::WriteLe32(block.data() + sig::kLengthOffset, sig::kBlockSize);
  std::copy(sig::kBlockMagic.begin(), sig::kBlockMagic.end(), block.begin() + sig::kEndMagicOffset);
  return block;
}

Verification VerifyPrehashed(const BlockSearch& block, const PrehashedMessage& message,
                             const PublisherKeys& keys) {
  return JudgeSignatureBlock(
      block, keys, [&](const PublicKey& key) { return message.Verify(block.signature, key); });
}

std::vector<std::uint8_t> SignPackage2(std::span<const std::uint8_t> file, const SecretKey& key) {
  const BlockSearch block = FindSignatureBlock(file);
  if (block.state == BlockState::kDamaged) {
    throw std::runtime_error("its signature block is damaged (" + block.damage +
                             "); rebuild the package instead of signing it again");
  }
  // An old block lies past signedLength and is left out: 1000 content bytes with a 92-byte block
  // sign as 1000 and come out as 1092 again.
  const std::span<const std::uint8_t> content = file.first(block.signedLength);
  PrehashedMessage message;
  message.Update(content);
  std::vector<std::uint8_t> out(content.begin(), content.end());
  const std::vector<std::uint8_t> tail = SignatureBlockBytes(key.Public().Id(), message.Sign(key));
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

Verification VerifyPackage2(std::span<const std::uint8_t> file, const PublisherKeys& keys) {
  const BlockSearch block = FindSignatureBlock(file);
  PrehashedMessage message;
  message.Update(file.first(block.signedLength));
  return VerifyPrehashed(block, message, keys);
}

}  // namespace velmora
