#include "patch/package_check.h"

#include <sodium.h>

#include <cerrno>
#include <memory>

#include "install/game_folder.h"
#include "patch/format1/layout.h"
#include "patch/format1/reader.h"
#include "patch/package2_apply.h"
#include "patch/package2_writer.h"
#include "patch/package_file.h"
#include "patch/section_name.h"
#include "platform/file.h"

namespace velmora {

RunPlan::NameDigest RunPlan::Digest(std::string_view name) {
  const std::string key = GameFolder::SameFileKey(name, GameFolder::ThisSystem());
  NameDigest digest;
  crypto_generichash(digest.data(), digest.size(),
                     reinterpret_cast<const unsigned char*>(key.data()), key.size(), nullptr, 0);
  return digest;
}

const RunPlan::Content* RunPlan::Find(std::string_view name) const {
  const auto found = m_files.find(Digest(name));
  return found == m_files.end() ? nullptr : &found->second;
}

void RunPlan::Writes(std::string_view name, Content content) {
  m_files.insert_or_assign(Digest(name), content);
}

std::optional<PackageError> CheckPackageFile(const PackageTarget& package,
                                             const ApplyOptions& options, RunPlan* plan,
                                             std::vector<PlannedWrite>* writes,
                                             Verification* verification) {
  const std::string& name = package.name;
  const std::string& gameDir = package.gameDir;
  const std::string path = package.packageDir + name;
  if (PackageFileFormat(path) == PackageFormat::kFormat2) {
    return CheckOrApplyPackage2File(package, options, verification, plan, writes);
  }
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
          // Opened as the applier opens it: a link that leads out of the
          // game folder is refused here as it is there.
          if (!plan->Find(section.name)) {
            platform::SystemError openError;
            if (!platform::File::OpenBelow(gameDir, systemTarget, platform::File::Mode::kRead,
                                           &openError)) {
              return PackageError{PackageErrorKind::kCannotOpenModified, name, target, openError};
            }
          }
          plan->Writes(section.name, {});
          writes->push_back({section.tag, section.name, target, section.finalSize});
          return std::nullopt;
        }
        const std::optional<std::string_view> first = FirstFolderOfName(section.name);
        if (first && !platform::PathExists(gameDir + platform::SystemSeparators(*first))) {
          return PackageError{PackageErrorKind::kCannotOpenAdded, name, target,
                              platform::SystemError::FromErrno(ENOENT)};
        }
        // What stands at an added file's place must open as the applier
        // opens it: a folder, or a link leading out, fails both.
        if (!plan->Find(section.name) && platform::PathExists(systemTarget)) {
          platform::SystemError openError;
          if (!platform::File::OpenBelow(gameDir, systemTarget, platform::File::Mode::kRead,
                                         &openError)) {
            return PackageError{PackageErrorKind::kCannotOpenAdded, name, target, openError};
          }
        }
        plan->Writes(section.name,
                     {section.dataLength, HashBytes({section.data, section.dataLength})});
        writes->push_back({section.tag, section.name, target, section.dataLength});
        return std::nullopt;
      });
}

}  // namespace velmora
