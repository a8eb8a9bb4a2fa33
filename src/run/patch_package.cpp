#include "run/patch_package.h"

#include <memory>
#include <optional>

#include "patch/package_apply.h"
#include "run/message_box.h"

namespace velmora {

bool CPatchApplier::Apply(const std::string& name, PackedVersion version,
                          const std::string& packageDir, const std::string& gameDir) {
  const std::optional<PackageError> error =
      ApplyPackageFile({name, version, packageDir, gameDir}, m_options, nullptr);
  if (!error) return true;
  if (const std::optional<std::string> text = PackageErrorText(*error)) m_messages.ShowError(*text);
  return false;
}

CPatchPackage::CPatchPackage(const std::string& name, MessageBoxSink& messages,
                             const ApplyOptions& options)
    : m_pApplier(std::make_unique<CPatchApplier>(messages, options)), m_strName(name) {}

CPatchPackage::~CPatchPackage() {
  // The applier goes first, then the name.
  m_pApplier.reset();
}

bool CPatchPackage::Apply(PackedVersion version, const std::string& packageDir,
                          const std::string& gameDir) {
  return m_pApplier->Apply(m_strName, version, packageDir, gameDir);
}

}  // namespace velmora
