// One patch package and the applier that checks, decompresses and applies
// it to a game directory. ApplyPackageFile does the work and returns what
// stopped it; CPatchApplier shows that through the message box sink given
// at construction, so its callers only learn true/false.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "install/packed_version.h"
#include "patch/bzip2_parallel.h"
#include "patch/package_error.h"
#include "patch/signature.h"

namespace velmora {

class MessageBoxSink;
namespace platform {
class File;
}

// Applies the package packageDir + name to gameDir (both end in a
// separator), expecting version in its header. nullopt when the whole
// package was applied; else what stopped it, with the sections before it
// applied. Shows nothing. Throws std::bad_alloc when a buffer cannot be had.
// A bzip2 body is decoded with decode's threads and progress hook. With
// keys, only a package signed by one of them is applied (kNoValidSignature
// before anything is touched otherwise); *verification, when given,
// receives the signature's verdict once it was checked.
[[nodiscard]] std::optional<PackageError> ApplyPackageFile(
    const std::string& name, PackedVersion version, const std::string& packageDir,
    const std::string& gameDir, const Bzip2DecodeOptions& decode = {},
    const PublisherKeys& keys = {}, Verification* verification = nullptr);

class CPatchApplier {
 public:
  // decode: threads and progress hook for a bzip2 body. keys: with keys,
  // only a package signed by one of them is applied; without, every
  // package is, signed or not.
  explicit CPatchApplier(MessageBoxSink& messages, Bzip2DecodeOptions decode = {},
                         PublisherKeys keys = {})
      : m_messages(messages), m_decode(std::move(decode)), m_keys(std::move(keys)) {}
  virtual ~CPatchApplier() = default;

  // N = package file name, P = package directory (ends in a separator),
  // G = game directory (ends in a separator). True only when the whole
  // package was applied; otherwise the failure's text, if it has one, has
  // been shown. Throws std::bad_alloc when a buffer cannot be had.
  virtual bool Apply(const std::string& name, PackedVersion version, const std::string& packageDir,
                     const std::string& gameDir);

  // Writes the chunk list data[0, length) (records of Skip, N, N bytes) to
  // file: each Skip moves the position from where it stands, then the N
  // bytes are written in one write. Stops at a record that does not fit in
  // length, and at a move that fails. False when a move or a write failed;
  // the file's LastError() then tells why.
  static bool ApplyChunkList(platform::File& file, const unsigned char* data, std::uint32_t length);

 private:
  MessageBoxSink& m_messages;
  Bzip2DecodeOptions m_decode;
  PublisherKeys m_keys;
};

class CPatchPackage {
 public:
  CPatchPackage(const std::string& name, MessageBoxSink& messages, Bzip2DecodeOptions decode = {},
                PublisherKeys keys = {});
  ~CPatchPackage();
  CPatchPackage(const CPatchPackage&) = delete;
  CPatchPackage& operator=(const CPatchPackage&) = delete;

  bool Apply(PackedVersion version, const std::string& packageDir, const std::string& gameDir);

  const std::string& Name() const { return m_strName; }

 private:
  std::unique_ptr<CPatchApplier> m_pApplier;
  std::string m_strName;
};

}  // namespace velmora
