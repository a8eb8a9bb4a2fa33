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

  // target's name is the package's file name, its package and game
  // directories end in a separator. True only when the whole package was
  // applied; otherwise the failure's text, if it has one, has been shown.
  // The target goes to the core as it is. Throws std::bad_alloc when a
  // buffer cannot be had.
  virtual bool Apply(const PackageTarget& target);

 private:
  MessageBoxSink& m_messages;
  ApplyOptions m_options;
};

// One package of the run, made from its whole target (file name, version,
// package and game directories), which goes to the applier and the core as
// it is: no part of it is taken apart and put together again on the way.
class CPatchPackage {
 public:
  CPatchPackage(PackageTarget target, MessageBoxSink& messages, const ApplyOptions& options);
  ~CPatchPackage();
  CPatchPackage(const CPatchPackage&) = delete;
  CPatchPackage& operator=(const CPatchPackage&) = delete;

  // CPatchApplier::Apply on the target.
  bool Apply();

  const std::string& Name() const { return m_target.name; }

 private:
  std::unique_ptr<CPatchApplier> m_pApplier;
  PackageTarget m_target;
};

}  // namespace velmora
