#include "patch/package_apply.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "install/game_folder.h"
#include "patch/disk_order.h"
#include "patch/package2_apply.h"
#include "patch/format1/layout.h"
#include "patch/format1/reader.h"
#include "patch/section_name.h"
#include "platform/file.h"

namespace velmora {

namespace {

std::optional<PackageError> TargetError(PackageErrorKind kind, const std::string& name,
                                        const std::string& target, platform::SystemError system) {
  return PackageError{kind, name, target, system};
}

// The results of the steps that write one target. Every step runs, so that
// the file is still flushed, cut and closed after a failed write; the cause
// of the first step that failed is kept.
class TargetWrite {
 public:
  explicit TargetWrite(const platform::File& file) : m_file(file) {}
  void Step(bool succeeded) {
    if (!succeeded && m_ok) {
      m_ok = false;
      m_cause = m_file.LastError();
    }
  }
  bool Ok() const { return m_ok; }
  platform::SystemError Cause() const { return m_cause; }

 private:
  const platform::File& m_file;
  bool m_ok = true;
  platform::SystemError m_cause;
};

// target is the path as the messages show it, systemTarget the same path
// with the Name's separators in the system's form, which is opened.
std::optional<PackageError> ApplyModify(const SectionView& section, const std::string& name,
                                        const std::string& target, const std::string& systemTarget,
                                        const std::string& gameDir, DiskOrder& order) {
  platform::SystemError openError;
  std::unique_ptr<platform::File> file = platform::File::OpenBelow(
      gameDir, systemTarget, platform::File::Mode::kReadWrite, &openError);
  if (!file) return TargetError(PackageErrorKind::kCannotOpenModified, name, target, openError);
  TargetWrite write(*file);
  write.Step(ApplyChunkList(*file, section.data, section.dataLength));
  // The stream's buffer reaches the file before its length changes.
  write.Step(file->Flush());
  write.Step(file->SetLength(section.finalSize));
  write.Step(file->Close());
  order.Written(target, systemTarget);
  if (write.Ok()) return std::nullopt;
  return TargetError(PackageErrorKind::kWriteFailed, name, target, write.Cause());
}

std::optional<PackageError> ApplyAdd(const SectionView& section, const std::string& name,
                                     const std::string& target, const std::string& systemTarget,
                                     const std::string& gameDir, DiskOrder& order) {
  CreateTargetDirectories(section.name, systemTarget, gameDir.size());
  platform::SystemError openError;
  std::unique_ptr<platform::File> file =
      platform::File::OpenBelow(gameDir, systemTarget, platform::File::Mode::kWrite, &openError);
  if (!file) return TargetError(PackageErrorKind::kCannotOpenAdded, name, target, openError);
  order.NewEntry(section.name, target, systemTarget, gameDir.size());
  order.Written(target, systemTarget);
  TargetWrite write(*file);
  write.Step(file->Write(section.data, section.dataLength));
  write.Step(file->Close());
  if (write.Ok()) return std::nullopt;
  return TargetError(PackageErrorKind::kWriteFailed, name, target, write.Cause());
}

// The settings file's section, MODI or ADDF, is built in a new file beside
// it that replaces it in one rename: the version it records is read by the
// next run to decide what to apply, so a cut at any moment must leave
// either the old file or the whole new one, never new bytes over an old
// tail. A link to it inside the game folder keeps working: the file it
// leads to is the one replaced. The messages are those of the plain
// section.
std::optional<PackageError> ApplySettings(const SectionView& section, const std::string& name,
                                          const std::string& target,
                                          const std::string& systemTarget,
                                          const std::string& gameDir, DiskOrder& order) {
  const bool modify = section.tag == package::kTagModify;
  const PackageErrorKind openKind =
      modify ? PackageErrorKind::kCannotOpenModified : PackageErrorKind::kCannotOpenAdded;
  const auto failed = [&](PackageErrorKind kind, platform::SystemError system) {
    return TargetError(kind, name, target, system);
  };
  if (!modify) CreateTargetDirectories(section.name, systemTarget, gameDir.size());

  std::string destination = systemTarget;
  std::vector<unsigned char> old;
  platform::SystemError error;
  if (modify || platform::PathExists(systemTarget)) {
    std::unique_ptr<platform::File> current = platform::File::OpenBelow(
        gameDir, systemTarget, platform::File::Mode::kReadWrite, &error, &destination);
    if (!current) return failed(openKind, error);
    if (modify) {
      const std::optional<std::uint64_t> length = current->Length();
      if (!length || *length > SIZE_MAX) {
        return failed(PackageErrorKind::kWriteFailed, current->LastError());
      }
      old.resize(static_cast<std::size_t>(*length));
      if (current->Read(old.data(), old.size()) != old.size()) {
        return failed(PackageErrorKind::kWriteFailed, current->LastError());
      }
    }
  }

  // A leftover of a run that was cut off is removed first; the new name is
  // created afresh, so that nothing planted under it is written through.
  std::unique_ptr<platform::StagedFile> staged =
      platform::StagedFile::Create(destination + ".vlmr-new", destination, &error);
  // The new file goes where an ADDF target would be opened: its failure
  // is the open's.
  if (!staged) return failed(modify ? PackageErrorKind::kWriteFailed : openKind, error);
  platform::File* file = &staged->Content();
  TargetWrite write(*file);
  if (modify) {
    write.Step(file->Write(old.data(), old.size()));
    write.Step(file->SeekRelative(-static_cast<std::int64_t>(old.size())));
    write.Step(ApplyChunkList(*file, section.data, section.dataLength));
    write.Step(file->SetLength(section.finalSize));
  } else {
    write.Step(file->Write(section.data, section.dataLength));
  }
  if (!write.Ok()) return failed(PackageErrorKind::kWriteFailed, write.Cause());
  if (!staged->Finish(&error)) return failed(PackageErrorKind::kWriteFailed, error);
  if (!modify) order.NewEntry(section.name, target, systemTarget, gameDir.size());
  return order.PlaceVersion(*staged, name, target);
}

// The room the sections of body from offset on need beyond what their
// targets below gameDir take now: a new file's size, a file's growth, and
// the settings file whole, since it is built beside the old one.
std::uint64_t RoomToFinish(const PackageBody& body, std::size_t offset,
                           const std::string& gameDir) {
  std::uint64_t room = 0;
  SectionView section;
  while (ReadSection(body.bytes.get(), body.size, offset, &section) == SectionStatus::kSection) {
    offset = section.next;
    const std::uint64_t size =
        section.tag == package::kTagModify ? section.finalSize : section.dataLength;
    if (GameFolder::IsSettingsFileName(section.name)) {
      room += size;
      continue;
    }
    std::uint64_t now = 0;
    if (const std::unique_ptr<platform::File> file = platform::File::Open(
            gameDir + platform::SystemSeparators(section.name), platform::File::Mode::kRead)) {
      now = file->Length().value_or(0);
    }
    if (size > now) room += size - now;
  }
  return room;
}

// True when a section of body writes the settings file.
bool RecordsVersion(const PackageBody& body) {
  std::size_t offset = 0;
  SectionView section;
  while (ReadSection(body.bytes.get(), body.size, offset, &section) == SectionStatus::kSection) {
    if (GameFolder::IsSettingsFileName(section.name)) return true;
    offset = section.next;
  }
  return false;
}

}  // namespace

bool ApplyChunkList(platform::File& file, const unsigned char* data, std::uint32_t length) {
  bool written = true;
  package::ChunkCursor cursor(data, length);
  while (const std::optional<package::ChunkRecord> chunk = cursor.Next()) {
    // A Skip of 0 continues where the last chunk ended: no seek, so the
    // stream can gather both chunks into one write. A move the file system
    // refuses leaves the position where it stood, and the bytes would land
    // in the wrong place: the section stops as a failed write.
    if (chunk->skip != 0 && !file.SeekRelative(chunk->skip)) return false;
    if (!file.Write(chunk->bytes, chunk->length)) written = false;
  }
  return written;
}

std::optional<PackageError> ApplyPackageFile(const PackageTarget& package,
                                             const ApplyOptions& options,
                                             Verification* verification) {
  const std::string& name = package.name;
  const std::string& gameDir = package.gameDir;
  const std::string path = package.packageDir + name;
  if (IsPackage2File(path)) return ApplyPackage2File(package, options, verification);
  PackageBody body;
  if (std::optional<PackageError> error =
          LoadPackage(path, name, package.version, &body, options, verification)) {
    return error;
  }
  DiskOrder order(RecordsVersion(body));
  std::size_t sectionStart = 0;
  return WalkSections(
      body, name, path, [&](const SectionView& section) -> std::optional<PackageError> {
        const std::size_t start = std::exchange(sectionStart, section.next);
        // A full disk is told with the room the rest of the package needs,
        // where it needs any (a file rewritten within its length may still
        // meet a full disk, on a file system that copies what it changes).
        const auto told = [&](std::optional<PackageError> error) {
          if (error && error->kind == PackageErrorKind::kWriteFailed &&
              platform::MeansDiskFull(error->system)) {
            if (const std::uint64_t room = RoomToFinish(body, start, gameDir); room > 0) {
              error->kind = PackageErrorKind::kNoRoom;
              error->needed = room;
            }
          }
          return error;
        };
        // The game directory stays as the caller gave it; only the Name's
        // separators are put into the system's form, and the messages show
        // one kind throughout.
        const std::string systemTarget = gameDir + platform::SystemSeparators(section.name);
        const std::string target = platform::ShownPath(systemTarget);
        // Ignored: a file that does not exist yet simply has no attributes to
        // change. Not restored afterwards, so a read-only target stays writable.
        platform::SetNormalAttributes(systemTarget);
        if (GameFolder::IsSettingsFileName(section.name)) {
          return told(ApplySettings(section, name, target, systemTarget, gameDir, order));
        }
        return told(section.tag == package::kTagModify
                        ? ApplyModify(section, name, target, systemTarget, gameDir, order)
                        : ApplyAdd(section, name, target, systemTarget, gameDir, order));
      });
}

}  // namespace velmora
