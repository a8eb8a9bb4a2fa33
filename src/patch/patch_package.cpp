#include "patch/patch_package.h"

#include <memory>
#include <optional>

#include "patch/package_layout.h"
#include "patch/package_reader.h"
#include "platform/file.h"
#include "platform/message_box.h"

namespace velmora {

namespace {

// Creates the directories of an ADDF target below its Name's first
// component: for every '/' in the Name after the first one, the text of the
// target before it, with '/' written as '\'. The first component must exist
// already. Failures (the directory exists, its parent is missing) are
// expected and ignored.
void CreateTargetDirectories(const std::string& target, std::size_t nameStart) {
  bool first = true;
  for (std::size_t at = target.find('/', nameStart); at != std::string::npos;
       at = target.find('/', at + 1)) {
    if (first) {
      first = false;
      continue;
    }
    std::string directory = target.substr(0, at);
    for (char& c : directory) {
      if (c == '/') c = '\\';
    }
    platform::CreateOneDirectory(directory);
  }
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

std::optional<PackageError> ApplyModify(const SectionView& section, const std::string& name,
                                        const std::string& target) {
  platform::SystemError openError;
  std::unique_ptr<platform::File> file =
      platform::File::Open(target, platform::File::Mode::kReadWrite, &openError);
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
                                     const std::string& target, std::size_t nameStart) {
  CreateTargetDirectories(target, nameStart);
  platform::SystemError openError;
  std::unique_ptr<platform::File> file =
      platform::File::Open(target, platform::File::Mode::kWrite, &openError);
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
    // stream can gather both chunks into one write.
    if (chunk->skip != 0) file.SeekRelative(chunk->skip);
    if (!file.Write(chunk->bytes, chunk->length)) written = false;
  }
  return written;
}

std::optional<PackageError> ApplyPackageFile(const std::string& name, PackedVersion version,
                                             const std::string& packageDir,
                                             const std::string& gameDir) {
  const std::string path = packageDir + name;
  PackageBody body;
  if (std::optional<PackageError> error = LoadPackage(path, name, version, &body)) return error;
  return WalkSections(body, name, path, [&](const SectionView& section) {
    const std::string target = gameDir + section.name;
    // Ignored: a file that does not exist yet simply has no attributes to
    // change. Not restored afterwards, so a read-only target stays writable.
    platform::SetNormalAttributes(target);
    return section.tag == package::kTagModify ? ApplyModify(section, name, target)
                                              : ApplyAdd(section, name, target, gameDir.size());
  });
}

bool CPatchApplier::Apply(const std::string& name, PackedVersion version,
                          const std::string& packageDir, const std::string& gameDir) {
  const std::optional<PackageError> error = ApplyPackageFile(name, version, packageDir, gameDir);
  if (!error) return true;
  if (const std::optional<std::string> text = PackageErrorText(*error)) m_messages.ShowError(*text);
  return false;
}

CPatchPackage::CPatchPackage(const std::string& name, MessageBoxSink& messages)
    : m_pApplier(std::make_unique<CPatchApplier>(messages)), m_strName(name) {}

CPatchPackage::~CPatchPackage() {
  // The applier goes first, then the name.
  m_pApplier.reset();
}

bool CPatchPackage::Apply(PackedVersion version, const std::string& packageDir,
                          const std::string& gameDir) {
  return m_pApplier->Apply(m_strName, version, packageDir, gameDir);
}

}  // namespace velmora
