// The patch package as the update run applies it: CPatchApplier applies one
// package through the core (patch/package_apply.h) and shows what stopped
// it in a message box, so that its callers only learn true/false.
#pragma once

#include <memory>
#include <string>

#include "install/packed_version.h"
#include "patch/bzip2_parallel.h"
#include "patch/signature.h"

namespace velmora {

class MessageBoxSink;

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
