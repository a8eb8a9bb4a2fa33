#include "patch/patch_package.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "patch/package2_apply.h"
#include "patch/package_layout.h"
#include "patch/package_reader.h"
#include "platform/file.h"
#include "platform/message_box.h"

namespace velmora {

namespace {

// Creates the directories of an ADDF target below its Name's first
// component: for every '/' in the Name after the first one, the text of the
// target before it. The first component must exist already. Failures (the
// directory exists, its parent is missing) are expected and ignored. The
// '/' are looked for in the Name as the package has it, and target is that
// Name's system form: the same length, so the places are the same.
void CreateTargetDirectories(const std::string& name, const std::string& target,
                             std::size_t nameStart) {
  std::vector<std::size_t> ends;
  bool first = true;
  for (std::size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 1)) {
    if (first) {
      first = false;
      continue;
    }
    ends.push_back(nameStart + at);
  }
  platform::CreateDirectoriesOnTheWay(target, ends);
}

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
                                        const std::string& target,
                                        const std::string& systemTarget) {
  platform::SystemError openError;
  std::unique_ptr<platform::File> file =
      platform::File::Open(systemTarget, platform::File::Mode::kReadWrite, &openError);
  if (!file) return TargetError(PackageErrorKind::kCannotOpenModified, name, target, openError);
  TargetWrite write(*file);
  write.Step(CPatchApplier::ApplyChunkList(*file, section.data, section.dataLength));
  // The stream's buffer reaches the file before its length changes.
  write.Step(file->Flush());
  write.Step(file->SetLength(section.finalSize));
  write.Step(file->Close());
  if (write.Ok()) return std::nullopt;
  return TargetError(PackageErrorKind::kWriteFailed, name, target, write.Cause());
}

std::optional<PackageError> ApplyAdd(const SectionView& section, const std::string& name,
                                     const std::string& target, const std::string& systemTarget,
                                     std::size_t nameStart) {
  CreateTargetDirectories(section.name, systemTarget, nameStart);
  platform::SystemError openError;
  std::unique_ptr<platform::File> file =
      platform::File::Open(systemTarget, platform::File::Mode::kWrite, &openError);
  if (!file) return TargetError(PackageErrorKind::kCannotOpenAdded, name, target, openError);
  TargetWrite write(*file);
  write.Step(file->Write(section.data, section.dataLength));
  write.Step(file->Close());
  if (write.Ok()) return std::nullopt;
  return TargetError(PackageErrorKind::kWriteFailed, name, target, write.Cause());
}

}  // namespace

bool CPatchApplier::ApplyChunkList(platform::File& file, const unsigned char* data,
                                   std::uint32_t length) {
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

std::optional<PackageError> ApplyPackageFile(const std::string& name, PackedVersion version,
                                             const std::string& packageDir,
                                             const std::string& gameDir,
                                             const Bzip2DecodeOptions& decode,
                                             const PublisherKeys& keys) {
  const std::string path = packageDir + name;
  if (IsPackage2File(path)) {
    return ApplyPackage2File(name, version, packageDir, gameDir, decode, keys);
  }
  PackageBody body;
  if (std::optional<PackageError> error = LoadPackage(path, name, version, &body, decode, keys)) {
    return error;
  }
  return WalkSections(body, name, path, [&](const SectionView& section) {
    // The game directory stays as the caller gave it; only the Name's
    // separators are put into the system's form.
    const std::string target = gameDir + section.name;
    const std::string systemTarget = gameDir + platform::SystemSeparators(section.name);
    // Ignored: a file that does not exist yet simply has no attributes to
    // change. Not restored afterwards, so a read-only target stays writable.
    platform::SetNormalAttributes(systemTarget);
    return section.tag == package::kTagModify
               ? ApplyModify(section, name, target, systemTarget)
               : ApplyAdd(section, name, target, systemTarget, gameDir.size());
  });
}

bool CPatchApplier::Apply(const std::string& name, PackedVersion version,
                          const std::string& packageDir, const std::string& gameDir) {
  const std::optional<PackageError> error =
      ApplyPackageFile(name, version, packageDir, gameDir, m_decode, m_keys);
  if (!error) return true;
  if (const std::optional<std::string> text = PackageErrorText(*error)) m_messages.ShowError(*text);
  return false;
}

CPatchPackage::CPatchPackage(const std::string& name, MessageBoxSink& messages,
                             Bzip2DecodeOptions decode, PublisherKeys keys)
    : m_pApplier(std::make_unique<CPatchApplier>(messages, std::move(decode), std::move(keys))),
      m_strName(name) {}

CPatchPackage::~CPatchPackage() {
  // The applier goes first, then the name.
  m_pApplier.reset();
}

bool CPatchPackage::Apply(PackedVersion version, const std::string& packageDir,
                          const std::string& gameDir) {
  return m_pApplier->Apply(m_strName, version, packageDir, gameDir);
}

}  // namespace velmora
