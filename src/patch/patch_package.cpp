#include "patch/patch_package.h"

#include <cstring>
#include <memory>
#include <vector>

#include "patch/package_layout.h"
#include "patch/package_reader.h"
#include "platform/file.h"
#include "platform/message_box.h"

namespace velmora {

namespace {

namespace msg = package_messages;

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

enum class SectionOutcome { kApplied, kOpenFailed, kWriteFailed };

SectionOutcome ApplyModify(const SectionView& section, const std::string& target) {
  std::unique_ptr<platform::File> file =
      platform::File::Open(target, platform::File::Mode::kReadWrite);
  if (!file) return SectionOutcome::kOpenFailed;
  bool written = CPatchApplier::ApplyChunkList(*file, section.data, section.dataLength);
  // The stream's buffer reaches the file before its length changes.
  written = file->Flush() && written;
  written = file->SetLength(section.finalSize) && written;
  written = file->Close() && written;
  return written ? SectionOutcome::kApplied : SectionOutcome::kWriteFailed;
}

SectionOutcome ApplyAdd(const SectionView& section, const std::string& target,
                        std::size_t nameStart) {
  CreateTargetDirectories(section.name, target, nameStart);
  std::unique_ptr<platform::File> file = platform::File::Open(target, platform::File::Mode::kWrite);
  if (!file) return SectionOutcome::kOpenFailed;
  bool written = file->Write(section.data, section.dataLength);
  written = file->Close() && written;
  return written ? SectionOutcome::kApplied : SectionOutcome::kWriteFailed;
}

}  // namespace

bool CPatchApplier::ApplyChunkList(platform::File& file, const unsigned char* data,
                                   std::uint32_t length) {
  bool written = true;
  std::size_t offset = 0;
  while (offset < length) {
    if (length - offset < package::kChunkHeaderSize) break;
    const std::int32_t skip = static_cast<std::int32_t>(package::ReadLe32(data + offset));
    const std::uint32_t chunkLength = package::ReadLe32(data + offset + 4);
    if (length - offset - package::kChunkHeaderSize < chunkLength) break;
    // A Skip of 0 continues where the last chunk ended: no seek, so the
    // stream can gather both chunks into one write. A move the file system
    // refuses leaves the position where it stood, and the bytes would land
    // in the wrong place: the section stops as a failed write.
    if (skip != 0 && !file.SeekRelative(skip)) return false;
    if (!file.Write(data + offset + package::kChunkHeaderSize, chunkLength)) written = false;
    offset += package::kChunkHeaderSize + chunkLength;
  }
  return written;
}

bool CPatchApplier::Apply(const std::string& name, PackedVersion version,
                          const std::string& packageDir, const std::string& gameDir) {
  PackageBody body;
  if (LoadPackage(packageDir + name, name, version, m_keys, m_messages, &body) != LoadStatus::kOk) {
    return false;
  }

  std::size_t offset = 0;
  for (;;) {
    SectionView section;
    const SectionStatus status = ReadSection(body.bytes.get(), body.size, offset, &section);
    if (status == SectionStatus::kEnd) return true;
    if (status == SectionStatus::kInvalid) {
      m_messages.ShowError(name + std::string(msg::kInvalidSection));
      return false;
    }

    // The game directory stays as the caller gave it; only the Name's
    // separators are put into the system's form.
    const std::string target = gameDir + section.name;
    const std::string systemTarget = gameDir + platform::SystemSeparators(section.name);
    // Ignored: a file that does not exist yet simply has no attributes to
    // change. Not restored afterwards, so a read-only target stays writable.
    platform::SetNormalAttributes(systemTarget);

    const bool modify = section.tag == package::kTagModify;
    const SectionOutcome outcome = modify ? ApplyModify(section, systemTarget)
                                          : ApplyAdd(section, systemTarget, gameDir.size());
    if (outcome == SectionOutcome::kOpenFailed) {
      m_messages.ShowError(msg::Format(modify ? msg::kOpenModified : msg::kOpenAdded, target));
      return false;
    }
    if (outcome == SectionOutcome::kWriteFailed) {
      m_messages.ShowError(msg::Format(msg::kWriteFailed, target));
      return false;
    }
    offset = section.next;
  }
}

CPatchPackage::CPatchPackage(const std::string& name, MessageBoxSink& messages, PublisherKeys keys)
    : m_pApplier(std::make_unique<CPatchApplier>(messages, std::move(keys))), m_strName(name) {}

CPatchPackage::~CPatchPackage() {
  // The applier goes first, then the name.
  m_pApplier.reset();
}

bool CPatchPackage::Apply(PackedVersion version, const std::string& packageDir,
                          const std::string& gameDir) {
  return m_pApplier->Apply(m_strName, version, packageDir, gameDir);
}

}  // namespace velmora
