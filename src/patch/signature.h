// Publisher signatures on patch packages: Ed25519 keys, their key files,
// and the signature block that a signed package carries after its body.
//
// A signed package is an ordinary package followed by one block, found from
// the end of the file, so the header and both body formats stay as they
// are and a reader without keys still applies it (both decompressors stop
// at the end of their stream). Block, 92 bytes, integers little-endian:
//
//   offset  width  field
//        0      8  magic "VLMR-SIG"
//        8      8  key id: the first 8 bytes of SHA-512 of the public key
//       16     64  Ed25519 signature of kSignedPrefix followed by every
//                  byte of the file before the block (header and body)
//       80      4  block length: 92
//       84      8  magic "VLMR-SIG" again, the file's last bytes
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

namespace signature {
inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSeedSize = 32;
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kKeyIdSize = 8;

inline constexpr std::string_view kBlockMagic = "VLMR-SIG";
inline constexpr std::size_t kKeyIdOffset = 8;
inline constexpr std::size_t kSignatureOffset = 16;
inline constexpr std::size_t kLengthOffset = 80;
inline constexpr std::size_t kEndMagicOffset = 84;
inline constexpr std::size_t kBlockSize = 92;

// Put in front of the signed bytes, so that a signature made for a package
// can never be taken for one over anything else the key might sign.
inline constexpr std::string_view kSignedPrefix = "velmora patch package signature 1\n";

// First lines of the key files (see docs/signing.md): one key line each, with '#'
// comment lines and blank lines around it allowed.
inline constexpr std::string_view kPublicKeyLabel = "velmora-ed25519-public";
inline constexpr std::string_view kSecretKeyLabel = "velmora-ed25519-secret";
}  // namespace signature

using KeyId = std::array<std::uint8_t, signature::kKeyIdSize>;

// 16 lowercase hexadecimal digits.
std::string KeyIdText(const KeyId& id);

class PublicKey {
 public:
  explicit PublicKey(const std::array<std::uint8_t, signature::kPublicKeySize>& bytes);
  const std::array<std::uint8_t, signature::kPublicKeySize>& Bytes() const { return m_bytes; }
  const KeyId& Id() const { return m_id; }
  bool operator==(const PublicKey& other) const { return m_bytes == other.m_bytes; }

 private:
  std::array<std::uint8_t, signature::kPublicKeySize> m_bytes;
  KeyId m_id;
};

// A secret key, wiped from memory when destroyed. It never appears in a
// text except its own key file.
class SecretKey {
 public:
  // A new key from the system's random source.
  static SecretKey Generate();
  // The key whose 32-byte seed is given.
  static SecretKey FromSeed(std::span<const std::uint8_t, signature::kSeedSize> seed);

  ~SecretKey();
  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&&) = delete;
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;

  PublicKey Public() const;
  // The Ed25519 signature of message.
  std::array<std::uint8_t, signature::kSignatureSize> Sign(
      std::span<const std::uint8_t> message) const;
  // The text of this key's secret key file.
  std::string FileText() const;

 private:
  // Signs format-2 packages in pieces (package2_signature.h).
  friend class PrehashedMessage;
  SecretKey();
  // libsodium's form: seed followed by the public key.
  std::unique_ptr<std::array<std::uint8_t, 64>> m_key;
};

// Overwrites a text that held secret key material with zero bytes.
void WipeText(std::string& text);

// The text of a public key file.
std::string PublicKeyFileText(const PublicKey& key);

// Reads a key file's text. On failure, nullopt and *problem says why (the
// text itself is never quoted: it may be a secret key given by mistake).
std::optional<PublicKey> ParsePublicKeyFile(std::string_view text, std::string* problem);
std::optional<SecretKey> ParseSecretKeyFile(std::string_view text, std::string* problem);

// The keys a package may be signed with; empty means signatures are not
// required.
class PublisherKeys {
 public:
  PublisherKeys() = default;
  explicit PublisherKeys(std::vector<PublicKey> keys) : m_keys(std::move(keys)) {}
  void Add(const PublicKey& key) { m_keys.push_back(key); }
  bool IsEmpty() const { return m_keys.empty(); }
  const std::vector<PublicKey>& Keys() const { return m_keys; }

 private:
  std::vector<PublicKey> m_keys;
};

// A package file in memory with room for kSignedPrefix in front of it, so
// that the signed message lies in one piece, as Ed25519 takes it, without a
// second copy of the package.
class PackageImage {
 public:
  // fileLength bytes, left uninitialised for the reader to fill.
  explicit PackageImage(std::size_t fileLength);
  explicit PackageImage(std::span<const std::uint8_t> file);
  PackageImage(PackageImage&&) noexcept = default;
  PackageImage& operator=(PackageImage&&) noexcept = default;

  std::uint8_t* FileBytes() { return m_buffer.get() + signature::kSignedPrefix.size(); }
  std::span<const std::uint8_t> File() const {
    return {m_buffer.get() + signature::kSignedPrefix.size(), m_fileLength};
  }
  // kSignedPrefix followed by the file's first signedLength bytes.
  std::span<const std::uint8_t> Message(std::size_t signedLength) const;

 private:
  std::unique_ptr<std::uint8_t[]> m_buffer;
  std::size_t m_fileLength = 0;
};

enum class BlockState {
  kNone,     // no block: the file ends with something else
  kPresent,  // a block of the right form
  kDamaged,  // a block's magic is there but its length is wrong or it is cut short
};

struct BlockSearch {
  BlockState state = BlockState::kNone;
  // Bytes before the block: the signed part (the whole file when there is
  // no block).
  std::size_t signedLength = 0;
  KeyId keyId{};
  std::array<std::uint8_t, signature::kSignatureSize> signature{};
  std::string damage;  // for kDamaged: what is wrong, in English
};

// Looks for the block at the end of file. Never reads outside it.
BlockSearch FindSignatureBlock(std::span<const std::uint8_t> file);

enum class Verdict {
  kValid,         // signed by one of the keys, and the signature holds
  kUnsigned,      // no signature block
  kUnknownKey,    // signed, by a key that is not among the keys
  kBadSignature,  // signed by one of the keys, but the bytes do not match
  kDamagedBlock,  // the block cannot be read
};

struct Verification {
  Verdict verdict = Verdict::kUnsigned;
  KeyId keyId{};                 // the block's key id, where there is a block
  std::size_t signedLength = 0;  // header and body: the bytes to decompress from
  std::string damage;            // for kDamagedBlock
};

// Checks image's signature against keys.
Verification VerifyPackage(const PackageImage& image, const PublisherKeys& keys);

// The one judgement of a signature block, whatever was signed and however:
// unsigned, damaged, by none of the keys, or by one of them whose check of
// the block's signature (holds) passes or fails. holds runs only for the
// keys whose id the block names.
Verification JudgeSignatureBlock(const BlockSearch& block, const PublisherKeys& keys,
                                 const std::function<bool(const PublicKey&)>& holds);

// One line, in English, for the command line: "valid signature by key ...",
// "unsigned", "signed by unknown key ...", "bad signature by key ...",
// "damaged signature block: ...".
std::string VerdictText(const Verification& verification);

// The file signed with key: the bytes before an existing block (which is
// dropped, so signing again replaces it) followed by a new block. Throws
// std::runtime_error for a file whose block is damaged.
std::vector<std::uint8_t> SignPackage(std::span<const std::uint8_t> file, const SecretKey& key);

}  // namespace velmora
