// Shared parts of the publisher commands `create` and `diff`: their
// options, reading input files, the rules every package they write meets
// (its Names, the folders its new files need, the version it records, the
// name it is written under) and writing the finished package without ever
// leaving half a file behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "options.h"
#include "install/packed_version.h"
#include "patch/format1/layout.h"
#include "patch/package_writer.h"
#include "patch/section_name.h"
#include "patch/signature.h"
#include "platform/file.h"
#include "platform/system_error.h"

namespace velmora::tool {

struct PublishOptions {
  // --version, or the version of the settings file the package writes
  // (SettleVersion).
  PackedVersion version;
  bool versionGiven = false;
  package::Compression compression = package::Compression::kBzip2;
  // Compression level 1-9; nullopt leaves the writer's default.
  std::optional<int> level;
  // --sign SECRET_FILE: the finished package is signed with this key.
  std::optional<std::string> signKeyFile;
  // --plain (format 2): only what the first format-2 updaters read, FILE and
  // DLTA sections in a zstd body; without it archives are matched inflated
  // and the smallest body of zstd and xz is kept.
  bool plain = false;
  // --memory SIZE (format 2): the most memory the matching may take;
  // nullopt for half of the machine's.
  std::optional<std::uint64_t> memory;
};

// The options of `create` and `diff`.
inline constexpr OptionSpec kVersionOption{
    .name = "--version",
    .kind = OptionKind::kValue,
    .needs = "a version X.Y.Z",
    .operand = "X.Y.Z",
    .help =
        "the version the package updates to (default: the one its var/kiv/update.ini "
        "records, which a --version must equal)"};
inline constexpr OptionSpec kLzoOption{
    .name = "--lzo",
    .help = "format 1 with an LZO1X body: larger, quicker to apply",
    .shown = OptionShown::kAlternative};
inline constexpr OptionSpec kBzip2Option{
    .name = "--bzip2",
    .help = "format 1 with a bzip2 body (the default): smaller",
    .shown = OptionShown::kAlternative};
inline constexpr OptionSpec kLevelOption{
    .name = "--level",
    .kind = OptionKind::kValue,
    .needs = "a number from 1 to 9",
    .operand = "N",
    .help =
        "the compression level, 1 to 9 (default: 9 for bzip2; for LZO1X 1, and 7 to 9 "
        "its smallest compressor)"};
inline constexpr OptionSpec kSignOption{.name = "--sign",
                                        .kind = OptionKind::kValue,
                                        .needs = "a SECRET_FILE",
                                        .operand = "SECRET_FILE",
                                        .help = "sign the package with this secret key"};
// --plain (diff --delta): what the first format-2 updaters read.
inline constexpr OptionSpec kPlainOption{
    .name = "--plain", .help = "with --delta: only what the first format-2 updaters read"};

// --memory SIZE (diff --delta, create with delta entries): the bound the
// matching and the compression stay within.
inline constexpr OptionSpec kMemoryOption{
    .name = "--memory",
    .kind = OptionKind::kValue,
    .needs = "a SIZE such as 512M or 8G",
    .operand = "SIZE",
    .help = "format 2: memory to stay within (default: half RAM)"};

// A size as --memory takes it: decimal digits and an optional K, M, G or T
// (powers of 1024, either case); nullopt for anything else or for 0.
std::optional<std::uint64_t> ParseMemorySize(std::string_view text);

// OUT need not be named patchX.Y.Z.vlmr: no warning for another name.
inline constexpr OptionSpec kAnyNameOption{
    .name = "--any-name",
    .help = "OUT is meant to be named otherwise than patchX.Y.Z.vlmr (no warning)"};

// The options above, as read, into *options. Returns a problem text for a
// usage error, or nullopt.
std::optional<std::string> TakePublishOptions(const ReadOptions& read, PublishOptions* options);

// The version the package records is the one it claims: settingsFile is the
// new settings file the package writes (nullopt: none), whose version is
// what every updater reads after the package. --version defaults to it; a
// --version that differs is refused, naming both, since the game would end
// at the one and the updater report the other, or apply the package again
// on every run. where names the file for the messages ("NEW_DIR's", "the
// entry's"). Returns the exit status of a refusal (told on standard error,
// after "command: "), or nullopt with options->version settled.
std::optional<int> SettleVersion(std::string_view command,
                                 const std::optional<std::filesystem::path>& settingsFile,
                                 std::string_view where, PublishOptions* options);

// The version held against the old game's (oldSettingsFile: OLD_DIR's
// settings file): the same version is refused, since no updater at it looks
// for its own version and a forgotten raise would otherwise go unseen; one
// that is not the next build of the same major and minor gets a warning,
// since an updater at the old version looks for that one next. Returns the
// exit status of a refusal, or nullopt.
std::optional<int> CheckVersionStep(std::string_view command,
                                    const std::optional<std::filesystem::path>& oldSettingsFile,
                                    PackedVersion version);

// OUT's file name held against the version, as `sign` holds the header
// against it: a patchX.Y.Z.vlmr of another version is refused (no updater
// would apply it), any other name gets a warning (no updater looks for it)
// unless anyName says it is meant. Returns the exit status of a refusal,
// or nullopt.
std::optional<int> CheckOutputName(std::string_view command, const std::string& out,
                                   PackedVersion version, bool anyName);

// What a path below the game folder is before the package, for the rules
// of the files a package adds.
enum class OldEntry { kMissing, kFile, kDirectory, kOther };
using OldEntryLookup = std::function<OldEntry(const std::string& name)>;

// Why a file the package adds could not be made on the players' machines,
// with old telling what the game holds before the package (OLD_DIR, as the
// messages call it): the installer
// creates only the folders below a Name's first one, so that one must be a
// folder already, and no deeper one may be a file. nullopt when fine.
std::optional<std::string> NewFileFolderProblem(const std::string& name, const OldEntryLookup& old);

// The chunk list of a MODI section on name (MakeChunkList). For the
// settings file it is one chunk from the first to the last changed byte, so
// that the new version reaches the file in a single write and an update cut
// off in the middle never leaves a version made of two.
std::vector<std::uint8_t> MakeModifyChunks(const std::string& name,
                                           std::span<const std::uint8_t> oldBytes,
                                           std::span<const std::uint8_t> newBytes);

std::filesystem::path PathFromUtf8(const std::string& text);
std::string Utf8FromPath(const std::filesystem::path& path);

// Why the file layer could not open a file to read: the system's reason,
// or that it is no regular file.
std::string OpenProblemText(platform::SystemError error);

// A file opened to be read whole, and its length when it was opened.
struct OpenedFile {
  std::unique_ptr<platform::File> file;
  std::size_t size = 0;
};
// Opens path through the file layer (a FIFO or a device is refused at
// once); throws std::runtime_error naming the file, std::bad_alloc for a
// length beyond memory.
OpenedFile OpenToRead(const std::filesystem::path& path);

// The whole content of a file; throws std::runtime_error naming the file
// when it cannot be read.
std::vector<std::uint8_t> ReadWholeFile(const std::filesystem::path& path);
// The same in pieces, calling read with the bytes of each piece as it is in.
std::vector<std::uint8_t> ReadWholeFile(const std::filesystem::path& path,
                                        const std::function<void(std::uint64_t bytes)>& read);

// Whether the two files hold the same bytes, compared piece by piece so
// that neither is held whole; compared calls with the bytes of each piece
// of one file. Throws std::runtime_error naming a file that cannot be read.
bool SameContent(const std::filesystem::path& a, const std::filesystem::path& b,
                 const std::function<void(std::uint64_t bytes)>& compared = nullptr);

// Checks, before any work, that a package can be written to out: out is
// no folder (nor a link to one), and a file is made and removed in its
// folder. Throws std::runtime_error with the reason.
void CheckOutputFolder(const std::string& out);

// Writes bytes to a temporary file next to path and renames it over path,
// so that path either keeps its old state or holds the complete new file.
// Throws std::runtime_error naming path on failure (the temporary file is
// removed).
void WriteFileAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// The end of create and diff: writes package to out as WriteFileAtomically
// does and reports it, "wrote OUT: SUMMARY, N bytes", then the key it was
// signed with, if any.
void WritePackageFile(const std::string& out, std::span<const std::uint8_t> package,
                      const std::string& summary, std::optional<KeyId> signedBy);

}  // namespace velmora::tool

namespace velmora::tool {

class PackageBuilder;

// builder.Finish(), with the compression's progress drawn on standard
// error when that is a terminal ("velmora-patch: compressing  42%").
std::vector<std::uint8_t> FinishWithProgress(PackageBuilder& builder, bool terminal);

// Collects the sections of one package in order and produces the package
// file's bytes through the library's package writer. Sections of the
// settings file come last, whatever their place among the entries: the
// version is recorded only once every other file is written, so an update
// that is cut off is found again and applied in full by the next run.
class PackageBuilder {
 public:
  // Loads the signing key of options first, so that a missing or wrong key
  // stops the command before any content is read (std::runtime_error).
  explicit PackageBuilder(const PublishOptions& options);

  // A MODI section with a chunk list (see MakeChunkList).
  void AddModify(const std::string& name, std::uint32_t finalSize,
                 std::vector<std::uint8_t> chunkList);
  // An ADDF section with the whole content of the file; the content is
  // released once the writer holds it.
  void AddFile(const std::string& name, std::vector<std::uint8_t> content);
  std::size_t SectionCount() const { return m_sections; }
  // The complete package file, signed when options asked for it; called
  // once, after the last section. Throws std::length_error when the body
  // would not fit the 32-bit Uncompressed size. progress follows the
  // compression.
  std::vector<std::uint8_t> Finish(const CompressProgress& progress = {});
  // The key id of the signing key, when there is one.
  std::optional<KeyId> SigningKeyId() const;

 private:
  std::optional<SecretKey> m_signingKey;
  PackageWriter m_writer;
  std::vector<std::uint8_t> m_settingsSections;  // put in last by Finish
  std::uint64_t m_bodySize = 4;                  // the terminating tag
  std::size_t m_sections = 0;
};

}  // namespace velmora::tool
