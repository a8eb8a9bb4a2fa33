/*
 * Applies one package file to its target and shows a failure in a message box. CPatchPackage keeps
 * the target and owns the applier it hands it to.
 */
#include "run/patch_package.h"

#include <memory>
#include <optional>
#include <utility>

#include "patch/package_apply.h"
#include "run/message_box.h"

namespace velmora {

bool CPatchApplier::Apply(const PackageTarget& target) {
  const std::optional<PackageError> error = ApplyPackageFile(target, m_options, nullptr);
  if (!error) return true;
  // An error without a text shows no box, but the caller still gets false.
  if (const std::optional<std::string> text = PackageErrorText(*error)) m_messages.ShowError(*text);
  return false;
}

CPatchPackage::CPatchPackage(PackageTarget target, MessageBoxSink& messages,
                             const ApplyOptions& options)
    : m_pApplier(std::make_unique<CPatchApplier>(messages, options)), m_target(std::move(target)) {}

CPatchPackage::~CPatchPackage() {
  // The applier goes first, then the target.
  m_pApplier.reset();
}

bool CPatchPackage::Apply() { return m_pApplier->Apply(m_target); }

}  // namespace velmora
