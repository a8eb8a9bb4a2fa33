#include "patch/package_check.h"

#include <cerrno>
#include <memory>

#include "patch/package2_apply.h"
#include "patch/format1/layout.h"
#include "patch/format1/reader.h"
#include "patch/section_name.h"
#include "platform/file.h"

namespace velmora {

std::optional<PackageError> CheckPackageFile(const PackageTarget& package,
                                             const ApplyOptions& options,
                                             std::set<std::string>* added,
                                             std::vector<PlannedWrite>* writes,
                                             Verification* verification) {
  const std::string& name = package.name;
  const std::string& gameDir = package.gameDir;
  const std::string path = package.packageDir + name;
  if (IsPackage2File(path)) return CheckOrApplyPackage2File(package, options, verification, writes);
  PackageBody body;
  if (std::optional<PackageError> error =
          LoadPackage(path, name, package.version, &body, options, verification)) {
    return error;
  }
  return WalkSections(
      body, name, path, [&](const SectionView& section) -> std::optional<PackageError> {
        // As the applier has them: the path to open, and the same path as
        // its messages show it.
        const std::string systemTarget = gameDir + platform::SystemSeparators(section.name);
        const std::string target = platform::ShownPath(systemTarget);
        if (section.tag == package::kTagModify) {
          if (!added->contains(systemTarget)) {
            platform::SystemError openError;
            if (!platform::File::Open(systemTarget, platform::File::Mode::kRead, &openError)) {
              return PackageError{PackageErrorKind::kCannotOpenModified, name, target, openError};
            }
          }
          writes->push_back({section.tag, section.name, target, section.finalSize});
          return std::nullopt;
        }
        const std::optional<std::string_view> first = FirstFolderOfName(section.name);
        if (first && !platform::PathExists(gameDir + platform::SystemSeparators(*first))) {
          return PackageError{PackageErrorKind::kCannotOpenAdded, name, target,
                              platform::SystemError::FromErrno(ENOENT)};
        }
        added->insert(systemTarget);
        writes->push_back({section.tag, section.name, target, section.dataLength});
        return std::nullopt;
      });
}

}  // namespace velmora
