#include "publish/publish.h"

#include "install/game_folder.h"
#include "install/settings.h"
#include "console/console_text.h"
#include "keys/key_files.h"
#include "console/output.h"
#include "patch/chunk_diff.h"
#include "platform/file.h"
#include "console/progress_line.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <new>
#include <optional>
#include <random>
#include <stdexcept>
#include <system_error>

namespace velmora::tool {

namespace {

// Removes a temporary file unless it was renamed into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::filesystem::path path) : m_path(std::move(path)) {}
  ~TemporaryFile() {
    if (!m_committed) {
      std::error_code ignored;
      std::filesystem::remove(m_path, ignored);
    }
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::filesystem::path& Path() const { return m_path; }
  void Commit() { m_committed = true; }

 private:
  std::filesystem::path m_path;
  bool m_committed = false;
};

}  // namespace

std::optional<std::uint64_t> ParseMemorySize(std::string_view text) {
  unsigned shift = 0;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K':
      case 'k':
        shift = 10;
        break;
      case 'M':
      case 'm':
        shift = 20;
        break;
      case 'G':
      case 'g':
        shift = 30;
        break;
      case 'T':
      case 't':
        shift = 40;
        break;
      default:
        break;
    }
    if (shift != 0) text.remove_suffix(1);
  }
  // Up to 15 digits: even in T that stays far below 2^64.
  if (text.empty() || text.size() > 15) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value == 0 || value > (std::uint64_t{1} << (63 - shift))) return std::nullopt;
  return value << shift;
}

std::optional<std::string> TakePublishOptions(const ReadOptions& read, PublishOptions* options) {
  if (const std::optional<std::string> version = read.Value(kVersionOption.name)) {
    const std::optional<PackedVersion> parsed = ParseExactVersion(*version);
    if (!parsed) {
      return "--version needs X.Y.Z (major and minor 0-255, build 0-65535), not '" + *version + "'";
    }
    options->version = *parsed;
    options->versionGiven = true;
  }
  if (const std::optional<std::string> level = read.Value(kLevelOption.name)) {
    if (level->size() != 1 || (*level)[0] < '1' || (*level)[0] > '9') {
      return "--level needs a number from 1 to 9, not '" + *level + "'";
    }
    options->level = (*level)[0] - '0';
  }
  options->signKeyFile = read.Value(kSignOption.name);
  const bool lzo = read.Has(kLzoOption.name);
  if (lzo && read.Has(kBzip2Option.name)) return "give only one of --lzo and --bzip2";
  options->compression = lzo ? package::Compression::kLzo1x : package::Compression::kBzip2;
  return std::nullopt;
}

std::optional<int> SettleVersion(std::string_view command,
                                 const std::optional<std::filesystem::path>& settingsFile,
                                 std::string_view where, PublishOptions* options) {
  const std::string lead = std::string(command) + ": ";
  const std::optional<PackedVersion> recorded =
      settingsFile ? ReadSettingsFileVersion(Utf8FromPath(*settingsFile)) : std::nullopt;
  if (!recorded) {
    if (!options->versionGiven) {
      return UsageError(lead + "--version X.Y.Z is required: there is no version in " +
                        std::string(where) + " var/kiv/update.ini to take it from");
    }
    // A package may leave the settings file alone (a fix within a version),
    // but the publisher should know what that means.
    PrintWarning(lead + "the package records no version (no 'Version' in " + std::string(where) +
                 " var/kiv/update.ini): the game still reads as its old version after it, "
                 "and every later update applies it again");
    return std::nullopt;
  }
  if (!options->versionGiven) {
    options->version = *recorded;
    return std::nullopt;
  }
  if (*recorded != options->version) {
    PrintDiagnostic(lead + std::string(where) + " var/kiv/update.ini records version " +
                    recorded->ToDisplay() + ", --version says " + options->version.ToDisplay() +
                    ": the game would end at " + recorded->ToDisplay() +
                    " while the updater applies the package as " + options->version.ToDisplay() +
                    "; make them one; no package written");
    return kFailedStatus;
  }
  return std::nullopt;
}

std::optional<int> CheckVersionStep(std::string_view command,
                                    const std::optional<std::filesystem::path>& oldSettingsFile,
                                    PackedVersion version) {
  const std::optional<PackedVersion> old =
      oldSettingsFile ? ReadSettingsFileVersion(Utf8FromPath(*oldSettingsFile)) : std::nullopt;
  if (!old) return std::nullopt;
  const std::string lead = std::string(command) + ": ";
  if (*old == version) {
    PrintDiagnostic(lead + "the package's version " + version.ToDisplay() +
                    " is the one OLD_DIR records already: no updater looks for it; raise the "
                    "version in the new var/kiv/update.ini; no package written");
    return kFailedStatus;
  }
  const bool next = version.Major() == old->Major() && version.Minor() == old->Minor() &&
                    version.Build() == old->Build() + 1;
  if (!next) {
    PrintWarning(lead + "the package is version " + version.ToDisplay() + ", OLD_DIR " +
                 old->ToDisplay() + ": an updater there looks for " +
                 PackageFileName(old->WithBuild(old->Build() + 1)) +
                 " next, and only for "
                 "builds of " +
                 std::to_string(old->Major()) + "." + std::to_string(old->Minor()));
  }
  return std::nullopt;
}

std::optional<int> CheckOutputName(std::string_view command, const std::string& out,
                                   PackedVersion version, bool anyName) {
  const std::string lead = std::string(command) + ": '" + Shown(out) + "': ";
  const std::size_t cut = out.find_last_of("/\\");
  const std::string name = cut == std::string::npos ? out : out.substr(cut + 1);
  const std::string wanted = PackageFileName(version);
  PackedVersion named;
  if (VersionFromPackageFileName(name, &named)) {
    if (named == version) return std::nullopt;
    PrintDiagnostic(lead + "the file name says version " + named.ToDisplay() +
                    ", the package is version " + version.ToDisplay() +
                    ": every updater would refuse it; name it " + wanted + "; no package written");
    return kFailedStatus;
  }
  if (!anyName) {
    PrintWarning(lead + "not named " + wanted +
                 ": no updater looks for it under this name (--any-name: meant so)");
  }
  return std::nullopt;
}

std::optional<std::string> NewFileFolderProblem(const std::string& name,
                                                const OldEntryLookup& old) {
  const std::optional<std::string_view> firstFolder = FirstFolderOfName(name);
  if (!firstFolder) return std::nullopt;
  const std::string top(*firstFolder);
  if (old(top) != OldEntry::kDirectory) {
    return "its top-level folder '" + top +
           "' is not in OLD_DIR, and a package cannot create a top-level folder";
  }
  std::size_t slash = top.size();
  while ((slash = name.find('/', slash + 1)) != std::string::npos) {
    const OldEntry entry = old(name.substr(0, slash));
    if (entry != OldEntry::kMissing && entry != OldEntry::kDirectory) {
      return "its folder '" + name.substr(0, slash) + "' is a file in OLD_DIR";
    }
  }
  return std::nullopt;
}

std::vector<std::uint8_t> MakeModifyChunks(const std::string& name,
                                           std::span<const std::uint8_t> oldBytes,
                                           std::span<const std::uint8_t> newBytes) {
  if (!GameFolder::IsSettingsFileName(name)) return MakeChunkList(oldBytes, newBytes);
  const std::vector<ChangedSpan> spans = FindChangedSpans(oldBytes, newBytes);
  if (spans.empty()) return {};
  const ChangedSpan whole{spans.front().offset,
                          spans.back().offset + spans.back().length - spans.front().offset};
  return EncodeChunkList({whole}, newBytes);
}

std::filesystem::path PathFromUtf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string Utf8FromPath(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string OpenProblemText(platform::SystemError error) {
  // The file layer opens regular files only; what it refuses without a
  // system reason is a FIFO, a device or a socket.
  return error ? platform::SystemErrorText(error) : "not a regular file";
}

OpenedFile OpenToRead(const std::filesystem::path& path) {
  // Through the file layer, which never waits on a FIFO's other end.
  const std::string shown = Utf8FromPath(path);
  platform::SystemError error;
  OpenedFile opened{platform::File::Open(shown, platform::File::Mode::kRead, &error), 0};
  if (!opened.file) {
    throw std::runtime_error("cannot read '" + shown + "': " + OpenProblemText(error));
  }
  const std::optional<std::uint64_t> size = opened.file->Length();
  if (!size) {
    const platform::SystemError reason = opened.file->LastError();
    throw std::runtime_error("cannot read '" + shown + "': " +
                             (reason ? platform::SystemErrorText(reason) : "its size is unknown"));
  }
  if (*size > SIZE_MAX) throw std::bad_alloc();
  opened.size = static_cast<std::size_t>(*size);
  return opened;
}

namespace {

// Large enough that a piece costs one system call among many megabytes,
// small enough that a progress line moves on a slow disk.
constexpr std::size_t kReadPiece = std::size_t{16} << 20;
// What a comparison reads of either file at a time: the two pieces stay in
// the processor's cache between the read and the comparison, and a
// difference in the first megabytes is found before much more is read.
constexpr std::size_t kComparePiece = std::size_t{1} << 20;

// A read that came back short: the system's reason, or a file that shrank
// after it was opened.
[[noreturn]] void ThrowShortRead(const std::filesystem::path& path, const platform::File& file) {
  const platform::SystemError reason = file.LastError();
  throw std::runtime_error(
      "cannot read '" + Utf8FromPath(path) + "' whole: " +
      (reason ? platform::SystemErrorText(reason) : "it became shorter while it was read"));
}

}  // namespace

std::vector<std::uint8_t> ReadWholeFile(const std::filesystem::path& path) {
  return ReadWholeFile(path, nullptr);
}

std::vector<std::uint8_t> ReadWholeFile(const std::filesystem::path& path,
                                        const std::function<void(std::uint64_t bytes)>& read) {
  const OpenedFile opened = OpenToRead(path);
  std::vector<std::uint8_t> bytes(opened.size);
  // A file that grew meanwhile is read up to its size at the start; one that
  // shrank fails here.
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t piece = std::min(kReadPiece, bytes.size() - at);
    if (opened.file->Read(bytes.data() + at, piece) != piece) ThrowShortRead(path, *opened.file);
    at += piece;
    if (read) read(piece);
  }
  return bytes;
}

bool SameContent(const std::filesystem::path& a, const std::filesystem::path& b,
                 const std::function<void(std::uint64_t bytes)>& compared) {
  const OpenedFile first = OpenToRead(a);
  const OpenedFile second = OpenToRead(b);
  if (first.size != second.size) return false;
  std::vector<std::uint8_t> left(std::min(kComparePiece, first.size));
  std::vector<std::uint8_t> right(left.size());
  for (std::size_t at = 0; at < first.size;) {
    const std::size_t piece = std::min(left.size(), first.size - at);
    if (first.file->Read(left.data(), piece) != piece) ThrowShortRead(a, *first.file);
    if (second.file->Read(right.data(), piece) != piece) ThrowShortRead(b, *second.file);
    if (std::memcmp(left.data(), right.data(), piece) != 0) return false;
    at += piece;
    if (compared) compared(piece);
  }
  return true;
}

void WriteFileAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::random_device random;
  std::filesystem::path temporaryPath = path;
  temporaryPath += ".tmp" + std::to_string(random());
  TemporaryFile temporary(temporaryPath);
  const std::string shown = Utf8FromPath(path);
  {
    // Through the file layer, whose close reports a final write that failed.
    platform::SystemError error;
    std::unique_ptr<platform::File> out =
        platform::File::Open(Utf8FromPath(temporary.Path()), platform::File::Mode::kWrite, &error);
    if (!out) {
      throw std::runtime_error("cannot create '" + Utf8FromPath(temporary.Path()) +
                               "': " + OpenProblemText(error));
    }
    const bool written = out->Write(bytes.data(), bytes.size());
    const bool closed = out->Close();
    if (!closed || !written) {
      const platform::SystemError reason = out->LastError();
      throw std::runtime_error("cannot write '" + shown +
                               "': " + (reason ? platform::SystemErrorText(reason) : "disk full?"));
    }
  }
  std::error_code ec;
  std::filesystem::rename(temporary.Path(), path, ec);
  if (ec)
    throw std::runtime_error("cannot move the new package to '" + shown + "': " + ec.message());
  temporary.Commit();
}

void CheckOutputFolder(const std::string& out) {
  // The very temporary file the package will be written to, made and
  // removed: what keeps it from being made shows now, not after the work.
  const std::filesystem::path path = PathFromUtf8(out);
  // The package takes the place of a file there by a rename, which no
  // system does over a folder.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec))
    throw std::runtime_error("cannot write the package to '" + out + "': it is a folder");
  std::random_device random;
  std::filesystem::path probePath = path;
  probePath += ".tmp" + std::to_string(random());
  TemporaryFile probe(probePath);
  platform::SystemError error;
  const std::unique_ptr<platform::File> file =
      platform::File::Open(Utf8FromPath(probePath), platform::File::Mode::kWrite, &error);
  if (!file) {
    throw std::runtime_error("cannot write the package next to '" + out +
                             "': " + OpenProblemText(error));
  }
  file->Close();
}

void WritePackageFile(const std::string& out, std::span<const std::uint8_t> package,
                      const std::string& summary, std::optional<KeyId> signedBy) {
  WriteFileAtomically(PathFromUtf8(out), package);
  PrintResult("wrote " + Shown(out) + ": " + summary + ", " +
              Counted(package.size(), "byte", "bytes"));
  if (signedBy) PrintResult("signed with key " + KeyIdText(*signedBy));
}

namespace {

PackageWriter MakeWriter(const PublishOptions& options) {
  PackageWriter writer(options.version);
  if (options.compression == package::Compression::kLzo1x) {
    // LZO1X has two compressors: the fast one, and the smallest one for the
    // high levels (much slower to compress, as fast to decompress).
    writer.Lzo1x(options.level.value_or(1) >= 7 ? LzoMethod::kBest : LzoMethod::kFast);
  } else {
    writer.Bzip2(options.level.value_or(9));
  }
  return writer;
}

}  // namespace

PackageBuilder::PackageBuilder(const PublishOptions& options)
    : m_signingKey(options.signKeyFile
                       ? std::optional<SecretKey>(LoadSecretKey(*options.signKeyFile))
                       : std::nullopt),
      m_writer(MakeWriter(options)) {}

void PackageBuilder::AddModify(const std::string& name, std::uint32_t finalSize,
                               std::vector<std::uint8_t> chunkList) {
  m_bodySize += package::kSectionFixedSize + name.size() + 1 + chunkList.size();
  if (m_bodySize > 0xFFFFFFFFu) throw std::length_error("the package body would reach 4 GiB");
  if (GameFolder::IsSettingsFileName(name)) {
    const ByteVector section = SectionBytes(package::kTagModify, finalSize, name, chunkList);
    m_settingsSections.insert(m_settingsSections.end(), section.begin(), section.end());
  } else {
    m_writer.ModifyRaw(name, finalSize, chunkList);
  }
  ++m_sections;
}

void PackageBuilder::AddFile(const std::string& name, std::vector<std::uint8_t> content) {
  m_bodySize += package::kSectionFixedSize + name.size() + 1 + content.size();
  if (m_bodySize > 0xFFFFFFFFu) throw std::length_error("the package body would reach 4 GiB");
  if (GameFolder::IsSettingsFileName(name)) {
    const ByteVector section = SectionBytes(package::kTagAdd, 0, name, content);
    m_settingsSections.insert(m_settingsSections.end(), section.begin(), section.end());
  } else {
    m_writer.Add(name, content);
  }
  ++m_sections;
}

std::vector<std::uint8_t> PackageBuilder::Finish(const CompressProgress& progress) {
  m_writer.Raw(m_settingsSections);
  m_settingsSections.clear();
  if (!m_signingKey) return m_writer.Build(progress);
  return SignPackage(m_writer.Build(progress), *m_signingKey);
}

std::optional<KeyId> PackageBuilder::SigningKeyId() const {
  if (!m_signingKey) return std::nullopt;
  return m_signingKey->Public().Id();
}

std::vector<std::uint8_t> FinishWithProgress(PackageBuilder& builder, bool terminal) {
  std::optional<ProgressLine> line;
  if (terminal) line.emplace("velmora-patch: compressing", false);
  return builder.Finish([&line](std::uint64_t done, std::uint64_t total) {
    if (line) line->Update(done, total);
  });
}

}  // namespace velmora::tool
