// `velmora-patch create` (its usage: kCreateCommand), with each ENTRY one of
//   add NAME=FILE        an ADDF section writing FILE's content to NAME
//   modify NAME=OLD,NEW  a MODI section turning OLD into NEW in place
//   delta NAME=OLD,NEW   a DLTA section (format 2) turning OLD into NEW
// Sections are written in the order of the entries; one for the settings
// file (var/kiv/update.ini) comes last. The package meets the rules of
// `diff`: its Names, the folders its new files need (against OLD_DIR, the
// game before the package, when given), the version its settings file
// records and the name it is written under are checked before any content
// is read. On a terminal the compression shows its progress.
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "commands.h"
#include "console/console_text.h"
#include "install/game_folder.h"
#include "options.h"
#include "console/output.h"
#include "patch/chunk_diff.h"
#include "publish/publish.h"
#include "publish/delta_builder.h"
#include "publish/spill_store.h"
#include "console/terminal.h"

namespace velmora::tool {

namespace {

namespace fs = std::filesystem;

inline constexpr OptionSpec kOldOption{
    .name = "--old",
    .kind = OptionKind::kValue,
    .needs = "an OLD_DIR",
    .operand = "OLD_DIR",
    .help =
        "the game before the package: the entries are checked against it as diff checks "
        "its trees"};

struct CreateEntry {
  std::string kind;     // "add", "modify" or "delta"
  std::string name;     // the section's Name
  std::string file;     // add: FILE; modify and delta: NEW
  std::string oldFile;  // modify and delta: OLD
};

// "NAME=REST" split at the first '=' (a Name holds no '=' here; file paths may).
bool SplitEntry(const std::string& text, std::string* name, std::string* rest) {
  const std::size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  *name = text.substr(0, eq);
  *rest = text.substr(eq + 1);
  return true;
}

// The entries after OUT, each checked for its form and its Name; the exit
// status of the first problem otherwise.
std::optional<int> ReadEntries(const Args& args, std::vector<CreateEntry>* entries) {
  for (std::size_t i = 1; i < args.size(); i += 2) {
    CreateEntry entry;
    entry.kind = args[i];
    if (entry.kind != "add" && entry.kind != "modify" && entry.kind != "delta") {
      return UsageError("create: an entry starts with 'add', 'modify' or 'delta', not '" +
                        entry.kind + "'");
    }
    if (i + 1 >= args.size()) return UsageError("create: '" + args[i] + "' needs NAME=...");
    std::string rest;
    if (!SplitEntry(args[i + 1], &entry.name, &rest)) {
      return UsageError("create: '" + args[i + 1] + "' is not NAME=...");
    }
    if (auto problem = CheckSectionName(entry.name)) {
      PrintDiagnostic("create: '" + Shown(entry.name) + "': " + Shown(*problem));
      return kFailedStatus;
    }
    if (entry.kind == "add") {
      if (rest.empty()) return UsageError("create: add " + entry.name + "= needs a FILE");
      entry.file = rest;
    } else {
      // OLD,NEW split at the first ',': the old file's path holds no ','.
      const std::size_t comma = rest.find(',');
      if (comma == std::string::npos || comma == 0 || comma + 1 == rest.size()) {
        return UsageError("create: " + entry.kind + " " + entry.name + "= needs OLD,NEW");
      }
      entry.oldFile = rest.substr(0, comma);
      entry.file = rest.substr(comma + 1);
    }
    entries->push_back(std::move(entry));
  }
  return std::nullopt;
}

// The new content of the settings file, when an entry writes it (the last
// one wins, as on the players' disks).
std::optional<fs::path> NewSettingsFile(const std::vector<CreateEntry>& entries) {
  std::optional<fs::path> file;
  for (const CreateEntry& entry : entries) {
    if (GameFolder::IsSettingsFileName(entry.name)) file = PathFromUtf8(entry.file);
  }
  return file;
}

OldEntry OldEntryOnDisk(const fs::path& oldRoot, const std::string& name) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(oldRoot / PathFromUtf8(name), ec);
  if (ec || !fs::exists(status)) return OldEntry::kMissing;
  if (fs::is_directory(status)) return OldEntry::kDirectory;
  if (fs::is_regular_file(status)) return OldEntry::kFile;
  return OldEntry::kOther;
}

// What each entry does to the game before the package, by the rules of
// diff: against OLD_DIR when given; without it, a new file's top-level
// folder must be one the package itself shows the game has (var/, which
// holds the settings file, or one that a modify or delta entry patches a
// file in). Every problem is told; the exit status when there was one.
std::optional<int> CheckAgainstOldGame(const std::vector<CreateEntry>& entries,
                                       const std::optional<std::string>& oldDir) {
  std::size_t errors = 0;
  const auto error = [&errors](const std::string& name, const std::string& problem) {
    PrintDiagnostic("create: '" + Shown(name) + "': " + Shown(problem));
    ++errors;
  };
  if (oldDir) {
    const fs::path oldRoot = PathFromUtf8(*oldDir);
    std::error_code ec;
    if (!fs::is_directory(oldRoot, ec)) {
      PrintDiagnostic("create: not a folder: '" + Shown(*oldDir) + "'");
      return kFailedStatus;
    }
    const OldEntryLookup old = [&oldRoot](const std::string& name) {
      return OldEntryOnDisk(oldRoot, name);
    };
    for (const CreateEntry& entry : entries) {
      const OldEntry there = old(entry.name);
      if (there == OldEntry::kMissing && GameFolder::IsSettingsFileName(entry.name)) continue;
      if (entry.kind != "add") {
        if (there != OldEntry::kFile) {
          error(entry.name, "not a file in OLD_DIR: the updater finds nothing to " + entry.kind);
        }
      } else if (there == OldEntry::kDirectory) {
        error(entry.name,
              "a folder in OLD_DIR is a file in the package; a package cannot "
              "replace it");
      } else if (there == OldEntry::kOther) {
        error(entry.name, "OLD_DIR has a symbolic link or special file here; refusing");
      } else if (there == OldEntry::kMissing) {
        if (auto problem = NewFileFolderProblem(entry.name, old)) error(entry.name, *problem);
      }
    }
  } else {
    std::set<std::string> known = {"var"};
    for (const CreateEntry& entry : entries) {
      if (entry.kind == "add") continue;
      if (const auto top = FirstFolderOfName(entry.name)) known.insert(std::string(*top));
    }
    for (const CreateEntry& entry : entries) {
      // Every game has the settings file's folders, in any spelling.
      if (entry.kind != "add" || GameFolder::IsSettingsFileName(entry.name)) continue;
      const auto top = FirstFolderOfName(entry.name);
      if (!top || known.contains(std::string(*top))) continue;
      error(entry.name, "its top-level folder '" + std::string(*top) +
                            "' is not known to be on the players' machines (only var and the "
                            "folders of modify and delta entries are), and a package cannot "
                            "create a top-level folder; give --old OLD_DIR, the game before "
                            "the package, to check it");
    }
  }
  if (errors == 0) return std::nullopt;
  PrintDiagnostic("create: " + Counted(errors, "error", "errors") + "; no package written");
  return kFailedStatus;
}

// The entries of a format-2 package: add NAME=FILE and delta NAME=OLD,NEW.
int CreateDeltaPackage(const PublishOptions& options, const std::string& out,
                       const std::vector<CreateEntry>& entries) {
  Package2Builder builder(options);
  builder.SpillTo(SpillFolderFor(out));
  for (const CreateEntry& entry : entries) {
    if (entry.kind == "add") {
      builder.AddFile(entry.name, PathFromUtf8(entry.file));
    } else {
      builder.AddDelta(entry.name, PathFromUtf8(entry.oldFile), PathFromUtf8(entry.file));
    }
  }
  WritePackageFile(out, builder.Finish(),
                   "format 2, " + Counted(builder.SectionCount(), "section", "sections"),
                   builder.SigningKeyId());
  return 0;
}

int CreateInPlacePackage(const PublishOptions& options, const std::string& out,
                         const std::vector<CreateEntry>& entries) {
  PackageBuilder builder(options);
  for (const CreateEntry& entry : entries) {
    if (entry.kind == "add") {
      builder.AddFile(entry.name, ReadWholeFile(PathFromUtf8(entry.file)));
      PrintResult("add     " + Shown(entry.name));
      continue;
    }
    std::vector<std::uint8_t> newBytes = ReadWholeFile(PathFromUtf8(entry.file));
    if (newBytes.size() > kMaxModifiedFileSize) {
      PrintDiagnostic("create: '" + Shown(entry.name) +
                      "': 2 GiB or more cannot be patched in place");
      return kFailedStatus;
    }
    std::vector<std::uint8_t> chunks;
    {
      const std::vector<std::uint8_t> oldBytes = ReadWholeFile(PathFromUtf8(entry.oldFile));
      chunks = MakeModifyChunks(entry.name, oldBytes, newBytes);
    }
    const auto finalSize = static_cast<std::uint32_t>(newBytes.size());
    PrintResult("modify  " + Shown(entry.name) + " (" + Counted(chunks.size(), "byte", "bytes") +
                " of chunk list)");
    builder.AddModify(entry.name, finalSize, std::move(chunks));
  }
  WritePackageFile(out, FinishWithProgress(builder, StandardErrorIsTerminal()),
                   Counted(builder.SectionCount(), "section", "sections"), builder.SigningKeyId());
  return 0;
}

}  // namespace

constexpr OptionSpec kCreateOptions[] = {kVersionOption, kLzoOption,  kBzip2Option, kLevelOption,
                                         kMemoryOption,  kSignOption, kOldOption,   kAnyNameOption};

const CommandSpec kCreateCommand{
    .name = "create",
    .run = RunCreate,
    .operands = "OUT",
    .options = kCreateOptions,
    .trailing = "ENTRY...",
    .notes = "      ENTRY: add NAME=FILE | modify NAME=OLD,NEW | delta NAME=OLD,NEW\n",
    .helpNotes =
        "A file added needs its top-level folder on the players' machines: var/, a\n"
        "folder a modify or delta entry patches a file in, or one of --old OLD_DIR.\n"};

int RunCreate(const Args& arguments) {
  ReadOptions read;
  if (auto problem = ReadCommandLine(kCreateCommand, arguments, &read)) {
    return UsageError("create: " + *problem);
  }
  const bool compressionGiven = read.Has(kLzoOption.name) || read.Has(kBzip2Option.name);
  PublishOptions options;
  if (auto problem = TakePublishOptions(read, &options)) return UsageError("create: " + *problem);
  const Args& args = read.Positional();
  if (args.empty()) return UsageError("create: OUT is missing");
  const std::string out = args.front();

  // A delta entry makes the package format 2, which has no in-place
  // sections.
  bool delta = false;
  bool modify = false;
  for (std::size_t i = 1; i < args.size(); i += 2) {
    delta = delta || args[i] == "delta";
    modify = modify || args[i] == "modify";
  }
  if (delta && compressionGiven) {
    return UsageError(
        "create: a package with delta entries is compressed with zstd; --lzo and "
        "--bzip2 are for the in-place format");
  }
  if (const std::optional<std::string> memory = read.Value(kMemoryOption.name)) {
    if (!delta) return UsageError("create: --memory is for a package with delta entries");
    options.memory = ParseMemorySize(*memory);
    if (!options.memory) {
      return UsageError("create: --memory needs a SIZE such as 512M or 8G, not '" + *memory + "'");
    }
  }
  if (delta && modify) {
    return UsageError(
        "create: 'modify' and 'delta' cannot be in one package (a package with delta sections "
        "has no in-place patches)");
  }
  std::vector<CreateEntry> entries;
  if (const std::optional<int> status = ReadEntries(args, &entries)) return *status;
  if (const std::optional<int> status =
          SettleVersion("create", NewSettingsFile(entries), "the package's", &options)) {
    return *status;
  }
  if (const std::optional<std::string> oldDir = read.Value(kOldOption.name)) {
    const fs::path oldSettings = PathFromUtf8(*oldDir) / "var" / "kiv" / "update.ini";
    if (const std::optional<int> status =
            CheckVersionStep("create", std::optional<fs::path>(oldSettings), options.version)) {
      return *status;
    }
  }
  if (const std::optional<int> status =
          CheckOutputName("create", out, options.version, read.Has(kAnyNameOption.name))) {
    return *status;
  }
  if (const std::optional<int> status = CheckAgainstOldGame(entries, read.Value(kOldOption.name))) {
    return *status;
  }
  CheckOutputFolder(out);
  return delta ? CreateDeltaPackage(options, out, entries)
               : CreateInPlacePackage(options, out, entries);
}

}  // namespace velmora::tool
