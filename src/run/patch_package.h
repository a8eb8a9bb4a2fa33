// The patch package as the update run applies it: CPatchApplier applies one
// package through the core (patch/package_apply.h) and shows what stopped
// it in a message box, so that its callers only learn true/false.
#pragma once

#include <memory>
#include <string>

#include "install/packed_version.h"
#include "patch/apply_options.h"

namespace velmora {

class MessageBoxSink;

class CPatchApplier {
 public:
  CPatchApplier(MessageBoxSink& messages, const ApplyOptions& options)
      : m_messages(messages), m_options(options) {}
  virtual ~CPatchApplier() = default;

  // N = package file name, P = package directory (ends in a separator),
  // G = game directory (ends in a separator). True only when the whole
  // package was applied; otherwise the failure's text, if it has one, has
  // been shown. Throws std::bad_alloc when a buffer cannot be had.
  virtual bool Apply(const std::string& name, PackedVersion version, const std::string& packageDir,
                     const std::string& gameDir);

 private:
  MessageBoxSink& m_messages;
  ApplyOptions m_options;
};

class CPatchPackage {
 public:
  CPatchPackage(const std::string& name, MessageBoxSink& messages, const ApplyOptions& options);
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
