/*
 * Signs packages and checks their signatures with libsodium, and converts the keys to and from
 * their text files. A signature block sits at the end of a package, and the signature covers a
 * fixed prefix followed by the bytes before that block. SignPackage and VerifyPackage both locate
 * the block with FindSignatureBlock and build the message with PackageImage, so the two sides
 * agree on what is signed. JudgeSignatureBlock turns the block found and the known keys into a
 * verdict, leaving the cryptographic check to a callback.
 */
#include "patch/signature.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "patch/key_text.h"
#include "patch/format1/layout.h"

namespace velmora {

namespace {

namespace sig = signature;

// sodium_init picks the fastest implementations and seeds the random
// source; it only has to run once per process.
void SodiumReady() {
  // A function-local static is initialised once even when several threads arrive together.
  // sodium_init returns 1 when the library was already started, so only a negative result is a
  // failure.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("the cryptography library cannot start");
}

constexpr char kHexDigits[] = "0123456789abcdef";

std::string Hex(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    text.push_back(kHexDigits[b >> 4]);
    text.push_back(kHexDigits[b & 15]);
  }
  return text;
}

std::uint32_t ReadLe32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return package::ReadLe32(bytes.data() + at);
}

// The length is tested before the compare, so a position too near the end gives false instead of a
// read past the file.
bool MagicAt(std::span<const std::uint8_t> file, std::size_t at) {
  return file.size() >= at + sig::kBlockMagic.size() &&
         std::memcmp(file.data() + at, sig::kBlockMagic.data(), sig::kBlockMagic.size()) == 0;
}

}  // namespace

std::string KeyIdText(const KeyId& id) { return Hex(id); }

// The key id is the leading bytes of the SHA-512 hash of the public key, so it can be recomputed
// from the key and needs no storage of its own.
PublicKey::PublicKey(const std::array<std::uint8_t, sig::kPublicKeySize>& bytes) : m_bytes(bytes) {
  SodiumReady();
  std::uint8_t hash[crypto_hash_sha512_BYTES];
  crypto_hash_sha512(hash, m_bytes.data(), m_bytes.size());
  std::copy_n(hash, m_id.size(), m_id.begin());
}

// The key bytes live on the heap, so moving a SecretKey hands over the pointer and leaves no
// second copy behind. The assertion ties the literal 64 and the layout's sizes to the library's.
SecretKey::SecretKey() : m_key(std::make_unique<std::array<std::uint8_t, 64>>()) {
  static_assert(
      crypto_sign_SECRETKEYBYTES == 64 && crypto_sign_PUBLICKEYBYTES == sig::kPublicKeySize &&
      crypto_sign_SEEDBYTES == sig::kSeedSize && crypto_sign_BYTES == sig::kSignatureSize);
}

SecretKey::~SecretKey() {
  // A moved-from key holds no buffer, hence the test. sodium_memzero is used because a plain
  // memset before a release may be optimised away.
  if (m_key) sodium_memzero(m_key->data(), m_key->size());
}

SecretKey::SecretKey(SecretKey&& other) noexcept : m_key(std::move(other.m_key)) {}

SecretKey SecretKey::Generate() {
  SodiumReady();
  SecretKey key;
  std::uint8_t publicKey[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_keypair(publicKey, key.m_key->data());
  return key;
}

SecretKey SecretKey::FromSeed(std::span<const std::uint8_t, sig::kSeedSize> seed) {
  SodiumReady();
  SecretKey key;
  std::uint8_t publicKey[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_seed_keypair(publicKey, key.m_key->data(), seed.data());
  return key;
}

PublicKey SecretKey::Public() const {
  std::array<std::uint8_t, sig::kPublicKeySize> bytes;
  // libsodium's 64-byte Ed25519 secret key is the seed followed by the public key, so the public
  // half is read from just after the seed.
  std::copy_n(m_key->data() + sig::kSeedSize, bytes.size(), bytes.begin());
  return PublicKey(bytes);
}

std::array<std::uint8_t, sig::kSignatureSize> SecretKey::Sign(
    std::span<const std::uint8_t> message) const {
  std::array<std::uint8_t, sig::kSignatureSize> signature;
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), m_key->data());
  return signature;
}

std::string SecretKey::FileText() const {
  std::string text = "# velmora publisher SECRET key, key id " + KeyIdText(Public().Id()) +
                     ": keep it private, never publish it\n";
  text.append(sig::kSecretKeyLabel);
  text.push_back(' ');
  text.reserve(text.size() + 2 * sig::kSeedSize + 1);
  // Only the seed is written, since FromSeed derives the whole key from it again.
  text.append(Hex({m_key->data(), sig::kSeedSize}));
  text.push_back('\n');
  return text;
}

void WipeText(std::string& text) {
  // Wiped before clear(), which only sets the length to zero and would leave the characters in the
  // buffer.
  if (!text.empty()) sodium_memzero(text.data(), text.size());
  text.clear();
}

std::string PublicKeyFileText(const PublicKey& key) {
  std::string text = "# velmora publisher public key, key id " + KeyIdText(key.Id()) + "\n";
  text.append(sig::kPublicKeyLabel);
  text.push_back(' ');
  text.append(Hex(key.Bytes()));
  text.push_back('\n');
  return text;
}

std::optional<PublicKey> ParsePublicKeyFile(std::string_view text, std::string* problem) {
  const std::optional<std::array<std::uint8_t, sig::kPublicKeySize>> bytes =
      ParseKeyText(text, KeyKind::kPublic, problem);
  if (!bytes) return std::nullopt;
  return PublicKey(*bytes);
}

std::optional<SecretKey> ParseSecretKeyFile(std::string_view text, std::string* problem) {
  std::optional<std::array<std::uint8_t, sig::kSeedSize>> seed =
      ParseKeyText(text, KeyKind::kSecret, problem);
  std::optional<SecretKey> key;
  if (seed) {
    key.emplace(SecretKey::FromSeed(*seed));
    // The key now has its own copy, so the parsed seed is erased here and not left on the stack.
    sodium_memzero(seed->data(), seed->size());
  }
  return key;
}

// The prefix and the file share one buffer, so Message can return both as one contiguous span
// without copying. The file part is uninitialised after this constructor and must be filled before
// it is read.
PackageImage::PackageImage(std::size_t fileLength)
    : m_buffer(
          std::make_unique_for_overwrite<std::uint8_t[]>(sig::kSignedPrefix.size() + fileLength)),
      m_fileLength(fileLength) {
  std::memcpy(m_buffer.get(), sig::kSignedPrefix.data(), sig::kSignedPrefix.size());
}

PackageImage::PackageImage(std::span<const std::uint8_t> file) : PackageImage(file.size()) {
  if (!file.empty()) std::memcpy(FileBytes(), file.data(), file.size());
}

std::span<const std::uint8_t> PackageImage::Message(std::size_t signedLength) const {
  // The prefix is part of the message, so a signature made over the bare file bytes does not
  // verify. A signedLength beyond the file is cut to its length.
  return {m_buffer.get(), sig::kSignedPrefix.size() + std::min(signedLength, m_fileLength)};
}

// Works from the end of the file: closing magic, the length before it, then the opening magic one
// block length back. Without a complete block, signedLength stays the whole file size.
BlockSearch FindSignatureBlock(std::span<const std::uint8_t> file) {
  BlockSearch found;
  found.signedLength = file.size();
  const std::size_t size = file.size();
  const std::size_t magic = sig::kBlockMagic.size();

  if (size >= magic && MagicAt(file, size - magic)) {
    // Assumed damaged until every check below has passed; the early returns rely on this.
    found.state = BlockState::kDamaged;
    // Keeps the subtraction that finds the length field from wrapping below zero.
    if (size < magic + 4) {
      found.damage = "the block is cut short";
      return found;
    }
    const std::uint32_t length = ReadLe32(file, size - magic - 4);
    if (length != sig::kBlockSize) {
      found.damage = "its length field says " + std::to_string(length) + ", not " +
                     std::to_string(sig::kBlockSize);
      return found;
    }
    if (size < sig::kBlockSize) {
      found.damage = "the block is cut short";
      return found;
    }
    const std::size_t start = size - sig::kBlockSize;
    if (!MagicAt(file, start)) {
      found.damage = "its first magic is missing";
      return found;
    }
    found.state = BlockState::kPresent;
    found.signedLength = start;
    std::copy_n(file.data() + start + sig::kKeyIdOffset, found.keyId.size(), found.keyId.begin());
    std::copy_n(file.data() + start + sig::kSignatureOffset, found.signature.size(),
                found.signature.begin());
    return found;
  }

  // No end magic: a block whose tail was cut off still shows its first
  // magic within the last block length of the file.
  const std::size_t from = size > sig::kBlockSize - 1 ? size - (sig::kBlockSize - 1) : 0;
  for (std::size_t at = from; at + magic <= size; ++at) {
    if (MagicAt(file, at)) {
      found.state = BlockState::kDamaged;
      found.damage = "the block is cut short";
      return found;
    }
  }
  return found;
}

Verification VerifyPackage(const PackageImage& image, const PublisherKeys& keys) {
  SodiumReady();
  const BlockSearch block = FindSignatureBlock(image.File());
  const std::span<const std::uint8_t> message = image.Message(block.signedLength);
  // The callback runs only for a complete block and a key with the block's id, so the message made
  // for an unsigned or damaged package is never checked.
  return JudgeSignatureBlock(block, keys, [&](const PublicKey& key) {
    return crypto_sign_verify_detached(block.signature.data(), message.data(), message.size(),
                                       key.Bytes().data()) == 0;
  });
}

Verification JudgeSignatureBlock(const BlockSearch& block, const PublisherKeys& keys,
                                 const std::function<bool(const PublicKey&)>& holds) {
  Verification result;
  result.signedLength = block.signedLength;
  result.keyId = block.keyId;
  switch (block.state) {
    case BlockState::kNone:
      result.verdict = Verdict::kUnsigned;
      return result;
    case BlockState::kDamaged:
      result.verdict = Verdict::kDamagedBlock;
      result.damage = block.damage;
      return result;
    case BlockState::kPresent:
      break;
  }
  // Stays kUnknownKey unless some key has the block's id. A failed check records kBadSignature but
  // the loop goes on, because ids are shortened hashes and another key with the same id may still
  // match.
  result.verdict = Verdict::kUnknownKey;
  for (const PublicKey& key : keys.Keys()) {
    if (key.Id() != block.keyId) continue;
    if (holds(key)) {
      result.verdict = Verdict::kValid;
      return result;
    }
    result.verdict = Verdict::kBadSignature;
  }
  return result;
}

std::string VerdictText(const Verification& verification) {
  const std::string id = KeyIdText(verification.keyId);
  switch (verification.verdict) {
    case Verdict::kValid:
      return "valid signature by key " + id;
    case Verdict::kUnsigned:
      return "unsigned";
    case Verdict::kUnknownKey:
      return "signed by unknown key " + id;
    case Verdict::kBadSignature:
      return "bad signature by key " + id + " (the package was changed after signing)";
    case Verdict::kDamagedBlock:
      return "damaged signature block: " + verification.damage;
  }
  return "unsigned";
}

std::vector<std::uint8_t> SignPackage(std::span<const std::uint8_t> file, const SecretKey& key) {
  const BlockSearch block = FindSignatureBlock(file);
  if (block.state == BlockState::kDamaged) {
    throw std::runtime_error("its signature block is damaged (" + block.damage +
                             "); rebuild the package instead of signing it again");
  }
  // Drops a block already present, so signing again replaces the old signature instead of adding a
  // second block.
  const std::span<const std::uint8_t> content = file.first(block.signedLength);
  const PackageImage image(content);
  const std::array<std::uint8_t, sig::kSignatureSize> signature =
      key.Sign(image.Message(content.size()));

  std::vector<std::uint8_t> out;
  out.reserve(content.size() + sig::kBlockSize);
  out.assign(content.begin(), content.end());
  // The order from here on is the one FindSignatureBlock reads: magic, key id, signature, length,
  // magic. Changing one side alone makes signed packages unreadable.
  out.insert(out.end(), sig::kBlockMagic.begin(), sig::kBlockMagic.end());
  const KeyId id = key.Public().Id();
  out.insert(out.end(), id.begin(), id.end());
  out.insert(out.end(), signature.begin(), signature.end());
  // Least significant byte first, as ReadLe32 expects: a size of 300 would be written as 44, 1, 0,
  // 0.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(sig::kBlockSize >> (8 * i)));
  out.insert(out.end(), sig::kBlockMagic.begin(), sig::kBlockMagic.end());
  return out;
}

}  // namespace velmora
