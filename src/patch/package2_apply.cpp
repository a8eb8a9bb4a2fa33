#include "patch/package2_apply.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <utility>

#include "install/game_folder.h"
#include "patch/content_transform.h"
#include "patch/disk_order.h"
#include "patch/package2_signature.h"
#include "patch/section_name.h"
#include "platform/file.h"

namespace velmora {

namespace {

constexpr std::size_t kPiece = std::size_t{1} << 20;

class Blake2b {
 public:
  Blake2b() { crypto_generichash_init(&m_state, nullptr, 0, package2::kHashSize); }
  void Update(const unsigned char* bytes, std::size_t n) {
    crypto_generichash_update(&m_state, bytes, n);
  }
  Hash2 Final() {
    Hash2 hash;
    crypto_generichash_final(&m_state, hash.data(), hash.size());
    return hash;
  }

 private:
  crypto_generichash_state m_state;
};

// A target of the package: where it is shown, opened and built.
struct Target {
  std::string name;       // the section's Name, UTF-8
  std::string shown;      // game directory + Name, as the messages show it (one separator)
  std::string system;     // the same with the system's separators
  std::string placed;     // where the links on the way lead: the file read and replaced
  std::string temporary;  // placed + ".vlmr-new"
  // The new content, built beside the target until it is put in place; a
  // run that ends before removes it.
  std::unique_ptr<platform::StagedFile> staged;
  bool done = false;  // DLTA: the installed file is the new version already
};

Target MakeTarget(const std::string& gameDir, const std::string& name) {
  Target target;
  target.name = name;
  target.system = gameDir + platform::SystemSeparators(name);
  target.shown = platform::ShownPath(target.system);
  return target;
}

// Folders the run made for new files: removed again, deepest first, when
// the run ends without putting its files in place, so that a refusal
// leaves the game folder as it was. A folder that holds anything stays.
class CreatedFolders {
 public:
  ~CreatedFolders() {
    for (auto folder = m_paths.rbegin(); folder != m_paths.rend(); ++folder) {
      platform::RemoveEmptyDirectory(*folder);
    }
  }
  void Add(const std::vector<std::string>& paths) {
    m_paths.insert(m_paths.end(), paths.begin(), paths.end());
  }
  void Keep() { m_paths.clear(); }

 private:
  std::vector<std::string> m_paths;
};

// What the installed file of a DLTA target is.
enum class Installed { kOld, kNew, kOther };

Installed ClassifyInstalled(platform::ReadAtFile& file, const Section2& section,
                            unsigned char* buffer, platform::SystemError* readError) {
  const std::optional<std::uint64_t> length = file.Length();
  if (!length || (*length != section.oldSize && *length != section.newSize)) {
    return Installed::kOther;
  }
  Blake2b hash;
  for (std::uint64_t at = 0; at < *length;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, *length - at));
    if (file.ReadAt(at, buffer, want) != want) {
      *readError = file.LastError();
      return Installed::kOther;
    }
    hash.Update(buffer, want);
    at += want;
  }
  const Hash2 found = hash.Final();
  if (*length == section.oldSize && found == section.oldHash) return Installed::kOld;
  if (*length == section.newSize && found == section.newHash) return Installed::kNew;
  return Installed::kOther;
}

class Applier {
 public:
  Applier(const std::string& name, const std::string& path, const std::string& gameDir,
          Package2File& file, const DecodeOptions& decode)
      : m_name(name), m_path(path), m_gameDir(gameDir), m_file(file), m_decode(decode) {}

  // With plan, stops before the first temporary file and lists there what
  // would be written instead.
  std::optional<PackageError> Run(const std::optional<Hash2>& signedHash, bool keyed,
                                  std::vector<PlannedWrite>* plan);

 private:
  std::optional<PackageError> Check(Hash2* fileHash);
  std::optional<PackageError> Build(Hash2* fileHash);
  std::optional<PackageError> BuildFile(Package2Reader& reader, Target& target);
  std::optional<PackageError> BuildDelta(Package2Reader& reader, const Section2& section,
                                         Target& target);
  std::optional<PackageError> BuildTransformed(Package2Reader& reader, const Section2& section,
                                               Target& target);
  std::optional<PackageError> Place();
  std::optional<PackageError> Classify(const Section2& section, Target& target);
  // A new file for target beside it; failure is how a failure to make it
  // is told (a file added, or a file rewritten).
  std::optional<PackageError> Stage(Target& target, PackageErrorKind failure);

  PackageError PackageFailure(PackageErrorKind kind) const {
    return PackageError{kind, m_name, m_path, {}};
  }
  PackageError TargetFailure(PackageErrorKind kind, const Target& target,
                             platform::SystemError system = {}) const {
    return PackageError{kind, m_name, target.shown, system};
  }
  std::function<void(std::uint64_t)> Progress(std::uint64_t before) const {
    if (!m_decode.progress) return {};
    const std::uint64_t total = 2 * m_file.Header().compressedSize;
    return [this, before, total](std::uint64_t done) { m_decode.progress(before + done, total); };
  }

  const std::string& m_name;
  const std::string& m_path;
  const std::string& m_gameDir;
  Package2File& m_file;
  const DecodeOptions& m_decode;
  std::vector<Section2> m_sections;
  // Before the targets, so that their files are gone when the folders go.
  CreatedFolders m_folders;
  std::vector<Target> m_targets;
  std::unique_ptr<unsigned char[]> m_buffer =
      std::make_unique_for_overwrite<unsigned char[]>(kPiece);
  std::unique_ptr<unsigned char[]> m_oldBuffer =
      std::make_unique_for_overwrite<unsigned char[]>(kPiece);
};

std::optional<PackageError> Applier::Check(Hash2* fileHash) {
  Package2Reader reader(m_file, Progress(0));
  std::set<std::string> names;
  Section2 section;
  bool end = false;
  const bool foldCase = platform::FileNamesIgnoreCase();
  while (reader.NextSection(&section, &end)) {
    // A Name twice (in any letter case where the file system ignores it, as
    // Windows does) would build one temporary file over the other, and a
    // Name of a temporary file would be built over by its target. Where
    // case counts, xt_DSCP.ko and xt_dscp.ko are two files.
    std::string key = section.name;
    for (char& c : key) {
      if (foldCase && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c == '\\') c = '/';
    }
    const bool temporary = key.size() >= package2::kTemporarySuffix.size() &&
                           key.ends_with(package2::kTemporarySuffix);
    if (temporary || !names.insert(key).second) {
      return PackageFailure(PackageErrorKind::kInvalidSection);
    }
    m_sections.push_back(section);
  }
  if (!end) return PackageFailure(reader.Failure().value_or(PackageErrorKind::kInvalidSection));
  *fileHash = reader.FileHash();
  return std::nullopt;
}

std::optional<PackageError> Applier::Stage(Target& target, PackageErrorKind failure) {
  platform::SystemError error;
  target.staged = platform::StagedFile::Create(target.temporary, target.placed, &error);
  if (target.staged) return std::nullopt;
  // Something the run may not remove stands where the new file goes (a
  // folder): the message names it.
  if (platform::PathExists(target.temporary)) {
    return PackageError{PackageErrorKind::kCannotOpenAdded, m_name,
                        target.shown + std::string(package2::kTemporarySuffix), error};
  }
  return TargetFailure(failure, target, error);
}

std::optional<PackageError> Applier::BuildFile(Package2Reader& reader, Target& target) {
  m_folders.Add(CreateTargetDirectories(target.name, target.system, m_gameDir.size()));
  // A whole file over an installed one is written, not added.
  const PackageErrorKind failure = platform::PathExists(target.placed)
                                       ? PackageErrorKind::kWriteFailed
                                       : PackageErrorKind::kCannotOpenAdded;
  if (std::optional<PackageError> error = Stage(target, failure)) return error;
  platform::File& out = target.staged->Content();
  const Section2& section = m_sections[static_cast<std::size_t>(&target - m_targets.data())];
  Blake2b hash;
  std::uint64_t left = section.newSize;
  while (left > 0) {
    const std::size_t got = reader.ReadContent(m_buffer.get(), kPiece);
    if (got == 0)
      return PackageFailure(reader.Failure().value_or(PackageErrorKind::kInvalidSection));
    hash.Update(m_buffer.get(), got);
    if (!out.Write(m_buffer.get(), got)) {
      return TargetFailure(PackageErrorKind::kWriteFailed, target, out.LastError());
    }
    left -= got;
  }
  if (hash.Final() != section.newHash) return PackageFailure(PackageErrorKind::kInvalidSection);
  platform::SystemError error;
  if (!target.staged->Finish(&error)) {
    return TargetFailure(PackageErrorKind::kWriteFailed, target, error);
  }
  return std::nullopt;
}

std::optional<PackageError> Applier::Classify(const Section2& section, Target& target) {
  platform::SystemError error;
  std::unique_ptr<platform::ReadAtFile> old = platform::ReadAtFile::Open(target.placed, &error);
  if (!old) {
    if (!platform::PathExists(target.placed)) {
      return TargetFailure(PackageErrorKind::kNotOldVersion, target);
    }
    return TargetFailure(PackageErrorKind::kCannotOpenModified, target, error);
  }
  platform::SystemError readError;
  switch (ClassifyInstalled(*old, section, m_oldBuffer.get(), &readError)) {
    case Installed::kNew:
      target.done = true;
      return std::nullopt;
    case Installed::kOther:
      if (readError) return TargetFailure(PackageErrorKind::kCannotOpenModified, target, readError);
      return TargetFailure(PackageErrorKind::kNotOldVersion, target);
    case Installed::kOld:
      break;
  }
  return std::nullopt;
}

std::optional<PackageError> Applier::BuildDelta(Package2Reader& reader, const Section2& section,
                                                Target& target) {
  if (target.done) {
    // An earlier run put this one in place already.
    platform::RemoveFile(target.temporary);
    if (!reader.SkipSection()) {
      return PackageFailure(reader.Failure().value_or(PackageErrorKind::kInvalidSection));
    }
    return std::nullopt;
  }
  platform::SystemError error;
  std::unique_ptr<platform::ReadAtFile> old = platform::ReadAtFile::Open(target.placed, &error);
  if (!old) return TargetFailure(PackageErrorKind::kCannotOpenModified, target, error);
  // The file is being changed: its new version cannot be written beside
  // it (a read-only folder, say); nothing is added.
  if (std::optional<PackageError> failure = Stage(target, PackageErrorKind::kWriteFailed)) {
    return failure;
  }
  platform::File& out = target.staged->Content();
  Blake2b hash;
  const auto emit = [&](const unsigned char* bytes, std::size_t n) {
    hash.Update(bytes, n);
    return out.Write(bytes, n);
  };
  const auto readFailure = [&]() -> std::optional<PackageError> {
    return TargetFailure(PackageErrorKind::kCannotOpenModified, target, old->LastError());
  };
  const auto writeFailure = [&]() -> std::optional<PackageError> {
    return TargetFailure(PackageErrorKind::kWriteFailed, target, out.LastError());
  };
  DeltaBlock block;
  bool end = false;
  while (reader.NextBlock(&block, &end)) {
    DeltaCommandCursor cursor(block);
    std::size_t addAt = 0;
    while (const std::optional<package::DeltaCommand> command = cursor.Next()) {
      std::uint64_t left = command->length;
      std::uint64_t from = command->oldOffset;
      while (left > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece));
        if (command->op == package::DeltaOp::kLiteral) {
          if (!reader.ReadLiteral(m_buffer.get(), n)) {
            return PackageFailure(reader.Failure().value_or(PackageErrorKind::kInvalidSection));
          }
        } else {
          if (old->ReadAt(from, m_buffer.get(), n) != n) return readFailure();
          if (command->op == package::DeltaOp::kAdd) {
            const unsigned char* add = block.addBytes.data() + addAt;
            unsigned char* bytes = m_buffer.get();
            for (std::size_t i = 0; i < n; ++i)
              bytes[i] = static_cast<unsigned char>(bytes[i] + add[i]);
            addAt += n;
          }
          from += n;
        }
        if (!emit(m_buffer.get(), n)) return writeFailure();
        left -= n;
      }
    }
  }
  if (!end) return PackageFailure(reader.Failure().value_or(PackageErrorKind::kInvalidSection));
  // The old file was checked before, but may have changed while it was
  // read; the new hash catches that as well as a package made wrong.
  if (hash.Final() != section.newHash)
    return TargetFailure(PackageErrorKind::kNotOldVersion, target);
  if (!target.staged->Finish(&error)) {
    return TargetFailure(PackageErrorKind::kWriteFailed, target, error);
  }
  return std::nullopt;
}

// An XDLT target: the installed file's old form in a second temporary
// file, the blocks run on it by BuildDelta into the target's temporary
// file, and the new form there turned back into the new content in the
// second one, which is then the file put in place. Only the forms' files
// are in between; the delta interpreter itself neither knows nor cares.
std::optional<PackageError> Applier::BuildTransformed(Package2Reader& reader,
                                                      const Section2& section, Target& target) {
  if (target.done) return BuildDelta(reader, section, target);
  const std::unique_ptr<package::ContentTransform> transform =
      package::ContentTransform::Make(section.transform, section.recipe, section.oldSize,
                                      section.oldFormSize, section.newSize, section.newFormSize);
  if (!transform) return PackageFailure(PackageErrorKind::kInvalidSection);
  const std::string formPath = target.temporary + std::string(package2::kTemporarySuffix);
  const auto transformFailure = [&](package::TransformResult result, platform::SystemError read,
                                    platform::SystemError write) -> std::optional<PackageError> {
    switch (result) {
      case package::TransformResult::kDone:
        return std::nullopt;
      case package::TransformResult::kReadFailed:
        return TargetFailure(PackageErrorKind::kCannotOpenModified, target, read);
      case package::TransformResult::kWriteFailed:
        return TargetFailure(PackageErrorKind::kWriteFailed, target, write);
      case package::TransformResult::kInvalid:
        break;
    }
    return PackageFailure(PackageErrorKind::kInvalidSection);
  };
  const auto reading = [](platform::ReadAtFile& file) {
    return [&file](std::uint64_t offset, std::span<unsigned char> out) {
      return file.ReadAt(offset, out.data(), out.size()) == out.size();
    };
  };
  // Staged beside the target like its new content, so that a run that
  // ends early removes it; never put in place.
  const auto stageForm =
      [&](std::unique_ptr<platform::StagedFile>* staged) -> std::optional<PackageError> {
    platform::SystemError error;
    *staged = platform::StagedFile::Create(formPath, target.placed, &error);
    if (*staged) return std::nullopt;
    return PackageError{PackageErrorKind::kCannotOpenAdded, m_name,
                        target.shown + std::string(package2::kTemporarySuffix), error};
  };
  std::unique_ptr<platform::StagedFile> oldForm;
  {
    platform::SystemError error;
    std::unique_ptr<platform::ReadAtFile> old = platform::ReadAtFile::Open(target.placed, &error);
    if (!old) return TargetFailure(PackageErrorKind::kCannotOpenModified, target, error);
    if (std::optional<PackageError> failure = stageForm(&oldForm)) return failure;
    platform::File& out = oldForm->Content();
    const package::TransformResult made =
        transform->MakeOldForm(reading(*old), [&](std::span<const unsigned char> bytes) {
          return out.Write(bytes.data(), bytes.size());
        });
    if (auto failure = transformFailure(made, old->LastError(), out.LastError())) return failure;
    if (!oldForm->Finish(&error)) {
      return TargetFailure(PackageErrorKind::kWriteFailed, target, error);
    }
  }
  Target formTarget;
  formTarget.name = target.name;
  formTarget.shown = target.shown;
  formTarget.system = target.system;
  formTarget.placed = formPath;
  formTarget.temporary = target.temporary;
  Section2 formSection = section;
  formSection.oldSize = section.oldFormSize;
  formSection.newSize = section.newFormSize;
  formSection.newHash = section.newFormHash;
  if (std::optional<PackageError> error = BuildDelta(reader, formSection, formTarget)) return error;
  oldForm.reset();
  std::unique_ptr<platform::StagedFile> content;
  {
    platform::SystemError error;
    std::unique_ptr<platform::ReadAtFile> form =
        platform::ReadAtFile::Open(target.temporary, &error);
    if (!form) return TargetFailure(PackageErrorKind::kCannotOpenAdded, target, error);
    if (std::optional<PackageError> failure = stageForm(&content)) return failure;
    platform::File& out = content->Content();
    Blake2b hash;
    const package::TransformResult made =
        transform->MakeNewContent(reading(*form), [&](std::span<const unsigned char> bytes) {
          hash.Update(bytes.data(), bytes.size());
          return out.Write(bytes.data(), bytes.size());
        });
    if (auto failure = transformFailure(made, form->LastError(), out.LastError())) return failure;
    // The new form had its hash; a transform not giving the publisher's
    // bytes back (zlib's output differs) is a package this updater cannot use.
    if (hash.Final() != section.newHash) return PackageFailure(PackageErrorKind::kInvalidSection);
    if (!content->Finish(&error)) {
      return TargetFailure(PackageErrorKind::kWriteFailed, target, error);
    }
  }
  target.staged = std::move(content);
  return std::nullopt;
}

std::optional<PackageError> Applier::Build(Hash2* fileHash) {
  Package2Reader reader(m_file, Progress(m_file.Header().compressedSize));
  Section2 section;
  bool end = false;
  for (std::size_t i = 0; reader.NextSection(&section, &end); ++i) {
    // The second pass must see the sections the first one checked.
    if (i >= m_sections.size() || section.name != m_sections[i].name ||
        section.tag != m_sections[i].tag) {
      return PackageFailure(PackageErrorKind::kInvalidSection);
    }
    Target& target = m_targets[i];
    std::optional<PackageError> error =
        section.tag == package2::kTagFile          ? BuildFile(reader, target)
        : section.tag == package2::kTagTransformed ? BuildTransformed(reader, section, target)
                                                   : BuildDelta(reader, section, target);
    if (error) return error;
  }
  if (!end) return PackageFailure(reader.Failure().value_or(PackageErrorKind::kInvalidSection));
  *fileHash = reader.FileHash();
  return std::nullopt;
}

std::optional<PackageError> Applier::Place() {
  // The settings file records the new version: everything else is in place
  // and on the disk before it is renamed, so a run cut off, or a power cut,
  // at any moment still reads as the old version and is run again.
  DiskOrder order(true);
  Target* settings = nullptr;
  for (Target& target : m_targets) {
    if (!target.staged) continue;
    if (GameFolder::IsSettingsFileName(target.name)) settings = &target;
    order.Written(target.shown, target.staged->Path());
  }
  if (std::optional<PackageError> error = order.Flush(m_name)) return error;
  for (Target& target : m_targets) {
    if (!target.staged || &target == settings) continue;
    platform::SystemError error;
    if (!target.staged->Place(&error)) {
      return TargetFailure(PackageErrorKind::kCannotReplace, target, error);
    }
    order.NewEntry(target.name, target.shown, target.system, m_gameDir.size());
    if (target.placed != target.system) {
      // A link led elsewhere below the game folder: that folder got the entry.
      const std::size_t cut = target.placed.find_last_of(platform::DirectorySeparator());
      const std::size_t shownCut = target.shown.find_last_of("\\/");
      if (cut != std::string::npos && shownCut != std::string::npos) {
        order.Written(target.shown.substr(0, shownCut), target.placed.substr(0, cut));
      }
    }
  }
  // Their folders go on the disk before the settings file is renamed;
  // without a settings file nothing vouches for them, and they are flushed
  // at the end.
  std::optional<PackageError> error =
      settings != nullptr ? order.PlaceVersion(*settings->staged, m_name, settings->shown)
                          : order.Flush(m_name);
  if (!error) m_folders.Keep();
  return error;
}

std::optional<PackageError> Applier::Run(const std::optional<Hash2>& signedHash, bool keyed,
                                         std::vector<PlannedWrite>* plan) {
  Hash2 checkedHash;
  if (std::optional<PackageError> error = Check(&checkedHash)) return error;
  const PackageErrorKind changed =
      keyed ? PackageErrorKind::kNoValidSignature : PackageErrorKind::kInvalidSection;
  if (signedHash && *signedHash != checkedHash) return PackageFailure(changed);

  for (const Section2& section : m_sections)
    m_targets.push_back(MakeTarget(m_gameDir, section.name));
  // A link on the way is followed only to a place below the game folder,
  // as for format 1; the file it leads to is the one read and replaced.
  for (std::size_t i = 0; i < m_sections.size(); ++i) {
    Target& target = m_targets[i];
    const std::optional<std::string> placed = platform::PathBelow(m_gameDir, target.system);
    if (!placed) {
      return TargetFailure(m_sections[i].tag != package2::kTagFile
                               ? PackageErrorKind::kCannotOpenModified
                               : PackageErrorKind::kCannotOpenAdded,
                           target);
    }
    target.placed = *placed;
    target.temporary = target.placed + std::string(package2::kTemporarySuffix);
  }
  // Every installed file is checked before anything is made: a game that
  // is not at the package's old version is told so with nothing changed.
  for (std::size_t i = 0; i < m_sections.size(); ++i) {
    if (m_sections[i].tag == package2::kTagFile) continue;
    if (std::optional<PackageError> error = Classify(m_sections[i], m_targets[i])) return error;
  }
  std::uint64_t needed = 0;
  for (std::size_t i = 0; i < m_sections.size(); ++i) {
    if (m_targets[i].done) continue;
    needed += std::min<std::uint64_t>(m_sections[i].newSize, UINT64_MAX - needed);
    // An XDLT target's two forms lie beside it while it is built.
    if (m_sections[i].tag == package2::kTagTransformed) {
      const std::uint64_t forms =
          std::max(m_sections[i].oldFormSize, m_sections[i].newSize) + m_sections[i].newFormSize;
      needed += std::min<std::uint64_t>(forms, UINT64_MAX - needed);
    }
  }
  const std::optional<std::uint64_t> free = platform::FreeSpace(m_gameDir);
  if (!m_targets.empty() && free && *free < needed) {
    PackageError error{PackageErrorKind::kNoRoom, m_name, platform::ShownPath(m_gameDir),
                       platform::SystemError::FromErrno(ENOSPC)};
    error.needed = needed;
    return error;
  }
  if (plan) {
    for (std::size_t i = 0; i < m_sections.size(); ++i) {
      if (m_targets[i].done) continue;
      // A delta rewrites a file that is there, a whole file may make one.
      const std::uint32_t tag =
          m_sections[i].tag == package2::kTagFile ? package::kTagAdd : package::kTagModify;
      plan->push_back({tag, m_targets[i].name, m_targets[i].shown, m_sections[i].newSize});
    }
    return std::nullopt;
  }

  Hash2 builtHash;
  if (std::optional<PackageError> error = Build(&builtHash)) return error;
  // Every target was built from the bytes the first pass checked (and the
  // signature covered), or nothing is put in place.
  if (builtHash != checkedHash) return PackageFailure(changed);
  return Place();
}

// Whether the block names one of the keys: only then is the body worth
// reading for the signature.
bool SignedByOneOf(const BlockSearch& block, const PublisherKeys& keys) {
  return block.state == BlockState::kPresent &&
         std::any_of(keys.Keys().begin(), keys.Keys().end(),
                     [&](const PublicKey& key) { return key.Id() == block.keyId; });
}

}  // namespace

std::optional<PackageError> ApplyPackage2File(const PackageTarget& target,
                                              const ApplyOptions& options,
                                              Verification* verification) {
  return CheckOrApplyPackage2File(target, options, verification, nullptr);
}

std::optional<PackageError> CheckOrApplyPackage2File(const PackageTarget& target,
                                                     const ApplyOptions& options,
                                                     Verification* verification,
                                                     std::vector<PlannedWrite>* plan) {
  const std::string& name = target.name;
  const PublisherKeys& keys = options.Keys();
  const std::string path = target.packageDir + name;
  PackageError error;
  std::unique_ptr<Package2File> file = Package2File::Open(path, name, target.version, &error);
  if (!file) return error;
  std::optional<Hash2> signedHash;
  if (!keys.IsEmpty()) {
    const BlockSearch& block = file->Block();
    const bool knownKey = SignedByOneOf(block, keys);
    PrehashedMessage message;
    Hash2 hash;
    // Unsigned, damaged or signed by another key: judged on the block
    // alone, before a byte of the body is read.
    if (knownKey && !file->Digest(message, &hash)) {
      return PackageError{PackageErrorKind::kShortBody, name, path, {}};
    }
    const Verification verdict = VerifyPrehashed(block, message, keys);
    if (verification) *verification = verdict;
    if (verdict.verdict != Verdict::kValid) {
      return PackageError{PackageErrorKind::kNoValidSignature, name, path, {}};
    }
    signedHash = hash;
  } else if (file->Block().state == BlockState::kDamaged) {
    return PackageError{PackageErrorKind::kNotPackage, name, path, {}};
  }
  Applier applier(name, path, target.gameDir, *file, options.Decode());
  return applier.Run(signedHash, !keys.IsEmpty(), plan);
}

std::optional<Verification> VerifyPackage2File(const std::string& path, const std::string& name,
                                               const PublisherKeys& keys, PackageError* error) {
  std::unique_ptr<Package2File> file = Package2File::Open(path, name, std::nullopt, error);
  if (!file) return std::nullopt;
  PrehashedMessage message;
  Hash2 hash;
  if (!SignedByOneOf(file->Block(), keys)) return VerifyPrehashed(file->Block(), message, keys);
  if (!file->Digest(message, &hash)) {
    *error = PackageError{PackageErrorKind::kShortBody, name, path, {}};
    return std::nullopt;
  }
  return VerifyPrehashed(file->Block(), message, keys);
}

Package2Inspection InspectPackage2(const std::string& path, const std::string& name) {
  Package2Inspection inspection;
  PackageError error;
  std::unique_ptr<Package2File> file = Package2File::Open(path, name, std::nullopt, &error);
  if (!file) {
    inspection.error = error;
    return inspection;
  }
  inspection.header = file->Header();
  inspection.blockState = file->Block().state;
  Package2Reader reader(*file);
  Section2 section;
  bool end = false;
  while (reader.NextSection(&section, &end)) {
    InspectedSection2 listed;
    listed.section = section;
    if (section.tag != package2::kTagFile) {
      DeltaBlock block;
      bool blocksEnd = false;
      while (reader.NextBlock(&block, &blocksEnd)) {
        DeltaCommandCursor cursor(block);
        while (const std::optional<package::DeltaCommand> command = cursor.Next()) {
          std::uint64_t& total = command->op == package::DeltaOp::kCopy  ? listed.copied
                                 : command->op == package::DeltaOp::kAdd ? listed.added
                                                                         : listed.literal;
          total += command->length;
        }
      }
      if (!blocksEnd) break;
    } else {
      listed.literal = section.newSize;
    }
    inspection.sections.push_back(std::move(listed));
  }
  if (!end) {
    inspection.error =
        PackageError{reader.Failure().value_or(PackageErrorKind::kInvalidSection), name, path, {}};
  }
  return inspection;
}

}  // namespace velmora
