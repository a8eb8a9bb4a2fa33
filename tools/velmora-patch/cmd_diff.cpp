// `velmora-patch diff` (its usage: kDiffCommand) writes the package that takes a game folder from
// OLD_DIR's state to NEW_DIR's: a MODI section for each file in both that differs, an ADDF section
// for each new file, nothing for identical ones, Names relative with '/' in sorted byte order,
// except that the settings file (var/kiv/update.ini) comes last. What a package cannot do on the
// players' machines is refused before anything is written: a new file whose first folder does not
// exist yet (ADDF only creates the folders below the first one), a file where a folder was or the
// other way round, symbolic links and special files. Files only in OLD_DIR are reported: a package
// cannot delete. On a terminal, reading the trees and compressing the body show their progress.
#include <algorithm>
#include <filesystem>
#include <map>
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
#include "console/progress_line.h"
#include "publish/publish.h"
#include "publish/delta_builder.h"
#include "console/terminal.h"

namespace velmora::tool {

namespace {

namespace fs = std::filesystem;

enum class Kind { kFile, kDirectory, kOther };

struct Entry {
  Kind kind = Kind::kFile;
  std::uintmax_t size = 0;
  std::string what;  // for kOther: what it is
};

// Every entry below root, keyed by its relative Name with '/' separators.
// Symbolic links are listed as what they are, never followed.
std::map<std::string, Entry> ListTree(const fs::path& root) {
  std::error_code ec;
  const fs::file_status rootStatus = fs::symlink_status(root, ec);
  if (ec) throw std::runtime_error("cannot list '" + Utf8FromPath(root) + "': " + ec.message());
  if (!fs::is_directory(rootStatus)) {
    throw std::runtime_error("not a folder: '" + Utf8FromPath(root) + "'");
  }
  std::map<std::string, Entry> tree;
  fs::recursive_directory_iterator it(root, ec);
  if (ec) throw std::runtime_error("cannot list '" + Utf8FromPath(root) + "': " + ec.message());
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) throw std::runtime_error("cannot list '" + Utf8FromPath(root) + "': " + ec.message());
    const fs::path relative = it->path().lexically_relative(root);
    const std::u8string generic = relative.generic_u8string();
    const std::string name(generic.begin(), generic.end());
    const fs::file_status status = it->symlink_status(ec);
    if (ec) {
      throw std::runtime_error("cannot examine '" + Utf8FromPath(it->path()) +
                               "': " + ec.message());
    }
    Entry entry;
    if (fs::is_symlink(status)) {
      entry.kind = Kind::kOther;
      entry.what = "a symbolic link";
    } else if (fs::is_directory(status)) {
      entry.kind = Kind::kDirectory;
    } else if (fs::is_regular_file(status)) {
      entry.kind = Kind::kFile;
      entry.size = it->file_size(ec);
      if (ec) {
        throw std::runtime_error("cannot examine '" + Utf8FromPath(it->path()) +
                                 "': " + ec.message());
      }
    } else {
      entry.kind = Kind::kOther;
      entry.what = "a special file";
    }
    tree.emplace(name, std::move(entry));
  }
  return tree;
}

// The two folders and what each holds.
struct Trees {
  fs::path oldRoot;
  fs::path newRoot;
  std::map<std::string, Entry> oldTree;
  std::map<std::string, Entry> newTree;
};

class Report {
 public:
  void Error(const std::string& name, const std::string& text) {
    PrintDiagnostic(Shown(name) + ": " + Shown(text));
    ++m_errors;
  }
  void Warning(const std::string& name, const std::string& text) {
    if (m_progress) m_progress->Erase();
    PrintWarning(Shown(name) + ": " + Shown(text));
  }
  // Result lines, with the progress line taken off the screen around them.
  void Result(const std::string& line) {
    if (m_progress) m_progress->Erase();
    PrintResult(line);
  }
  // A Name beyond ASCII reaches the Windows installer in the system's code page.
  void WarnIfNotAscii(const std::string& name) {
    if (!std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; })) {
      Warning(name,
              "a name beyond ASCII is stored as its UTF-8 bytes; the Windows installer "
              "reads Names in the system's code page");
    }
  }
  void ShowProgress(ProgressLine* line) { m_progress = line; }
  int Errors() const { return m_errors; }

 private:
  int m_errors = 0;
  ProgressLine* m_progress = nullptr;
};

// What OLD_DIR holds at a Name, for the rules shared with create.
OldEntry OldEntryIn(const std::map<std::string, Entry>& oldTree, const std::string& name) {
  const auto found = oldTree.find(name);
  if (found == oldTree.end()) return OldEntry::kMissing;
  switch (found->second.kind) {
    case Kind::kFile:
      return OldEntry::kFile;
    case Kind::kDirectory:
      return OldEntry::kDirectory;
    case Kind::kOther:
      break;
  }
  return OldEntry::kOther;
}

// The settings file among a tree's files, in whatever spelling reaches it.
std::optional<fs::path> SettingsFileIn(const fs::path& root,
                                       const std::map<std::string, Entry>& tree) {
  for (const auto& [name, entry] : tree) {
    if (entry.kind == Kind::kFile && GameFolder::IsSettingsFileName(name)) {
      return root / PathFromUtf8(name);
    }
  }
  return std::nullopt;
}

// The format-2 package of the two trees: the matcher's work for every
// changed file, spread over the cores by the builder.
int WriteDeltaPackage(const PublishOptions& options, const Trees& trees, const std::string& out,
                      Report& report) {
  Package2Builder builder(options);
  std::size_t identical = 0;
  // Files of the same size are compared first, piece by piece; their bytes
  // are the first the command reads.
  std::uint64_t sameSize = 0;
  for (const auto& [name, entry] : trees.newTree) {
    const auto old = trees.oldTree.find(name);
    if (entry.kind == Kind::kFile && old != trees.oldTree.end() && old->second.size == entry.size)
      sameSize += entry.size;
  }
  std::optional<ProgressLine> comparing;
  if (StandardErrorIsTerminal()) {
    comparing.emplace("velmora-patch: comparing the trees", false);
    report.ShowProgress(&*comparing);
  }
  std::uint64_t compared = 0;
  const auto count = [&](std::uint64_t bytes) {
    compared += bytes;
    if (comparing) comparing->Update(compared, sameSize);
  };
  for (const auto& [name, entry] : trees.newTree) {
    if (entry.kind != Kind::kFile) continue;
    const fs::path newPath = trees.newRoot / PathFromUtf8(name);
    const auto old = trees.oldTree.find(name);
    if (old == trees.oldTree.end()) {
      report.WarnIfNotAscii(name);
      builder.AddFile(name, newPath);
      continue;
    }
    const fs::path oldPath = trees.oldRoot / PathFromUtf8(name);
    if (old->second.size == entry.size) {
      const std::uint64_t before = compared;
      const bool same = SameContent(oldPath, newPath, count);
      // A file that differs counts whole, however soon it differed.
      count(before + entry.size - compared);
      if (same) {
        ++identical;
        continue;
      }
    }
    report.WarnIfNotAscii(name);
    builder.AddDelta(name, oldPath, newPath);
  }
  report.ShowProgress(nullptr);
  comparing.reset();
  WritePackageFile(out, builder.Finish(),
                   "format 2, " + Counted(builder.SectionCount(), "section", "sections") + ", " +
                       Counted(identical, "identical file", "identical files") + " left out",
                   builder.SigningKeyId());
  return 0;
}

// Reports, as errors, everything in the trees that cannot become a
// package; found before any content is read. A delta package has no
// in-place sections and no 32-bit sizes.
void CheckTrees(const Trees& trees, bool delta, Report& report) {
  const auto& oldTree = trees.oldTree;
  for (const auto& [name, entry] : oldTree) {
    if (entry.kind == Kind::kOther)
      report.Error(name, "OLD_DIR has " + entry.what + " here; refusing");
  }
  for (const auto& [name, entry] : trees.newTree) {
    if (entry.kind == Kind::kOther) {
      report.Error(name, "NEW_DIR has " + entry.what + " here; refusing");
      continue;
    }
    const auto old = oldTree.find(name);
    if (entry.kind == Kind::kDirectory) {
      if (old != oldTree.end() && old->second.kind == Kind::kFile) {
        report.Error(name, "a file in OLD_DIR is a folder in NEW_DIR; a package cannot replace it");
      }
      continue;
    }
    if (auto problem = CheckSectionName(name)) {
      report.Error(name, *problem);
      continue;
    }
    // In a tree a '\\' is part of a file's name; in a Name, a separator.
    if (name.find('\\') != std::string::npos) {
      report.Error(name, "'\\' in a file name would be read as a folder separator");
      continue;
    }
    if (old == oldTree.end()) {
      if (auto problem = NewFileFolderProblem(
              name, [&oldTree](const std::string& n) { return OldEntryIn(oldTree, n); })) {
        report.Error(name, *problem);
      }
      if (!delta && entry.size > 0xFFFFFFFFu) report.Error(name, "4 GiB or more cannot be added");
    } else if (old->second.kind == Kind::kDirectory) {
      report.Error(name, "a folder in OLD_DIR is a file in NEW_DIR; a package cannot replace it");
    } else if (!delta && entry.size > kMaxModifiedFileSize) {
      report.Error(name, "2 GiB or more cannot be patched in place");
    }
  }
}

// Warns of what the package will not carry: new folders without files,
// and files removed in NEW_DIR.
void WarnOfWhatIsLeftOut(const Trees& trees, Report& report) {
  // A package makes folders only on the way to a file it adds.
  std::set<std::string> foldersOfFiles;
  for (const auto& [name, entry] : trees.newTree) {
    if (entry.kind != Kind::kFile) continue;
    for (std::size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1)) {
      foldersOfFiles.insert(name.substr(0, slash));
    }
  }
  for (const auto& [name, entry] : trees.newTree) {
    if (entry.kind == Kind::kDirectory && !trees.oldTree.contains(name) &&
        !foldersOfFiles.contains(name)) {
      report.Warning(name, "a new folder without files; a package cannot create it on its own");
    }
  }
  for (const auto& [name, entry] : trees.oldTree) {
    if (entry.kind == Kind::kFile && !trees.newTree.contains(name)) {
      report.Warning(name,
                     "removed in NEW_DIR, but a package cannot delete files; it stays on the "
                     "players' machines");
    }
  }
  // Windows, the players' system, takes such Names for one file.
  std::map<std::string, std::string> byFoldedName;
  for (const auto& [name, entry] : trees.newTree) {
    if (entry.kind != Kind::kFile) continue;
    std::string folded = name;
    for (char& c : folded) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const auto [first, inserted] = byFoldedName.emplace(folded, name);
    if (!inserted) {
      report.Warning(name, "differs from '" + first->second +
                               "' only in letter case: on Windows both reach one file, and a "
                               "Windows updater refuses a --delta package that holds both");
    }
  }
}

// The in-place package of the two trees: sections in the sorted order of
// the Names (the builder puts the settings file last); one pair of files
// in memory at a time. The bytes to read are known from the listing, so
// the progress is that of the reading.
int WriteInPlacePackage(const PublishOptions& options, const Trees& trees, const std::string& out,
                        Report& report) {
  PackageBuilder builder(options);
  const bool terminal = StandardErrorIsTerminal();
  std::uint64_t toRead = 0;
  for (const auto& [name, entry] : trees.newTree) {
    if (entry.kind != Kind::kFile) continue;
    toRead += entry.size;
    if (const auto old = trees.oldTree.find(name); old != trees.oldTree.end())
      toRead += old->second.size;
  }
  std::uint64_t read = 0;
  std::optional<ProgressLine> reading;
  if (terminal) {
    reading.emplace("velmora-patch: comparing the trees", false);
    report.ShowProgress(&*reading);
  }
  std::size_t identical = 0;
  for (const auto& [name, entry] : trees.newTree) {
    if (entry.kind != Kind::kFile) continue;
    std::vector<std::uint8_t> newBytes = ReadWholeFile(trees.newRoot / PathFromUtf8(name));
    read += newBytes.size();
    if (reading) reading->Update(read, toRead);
    if (!trees.oldTree.contains(name)) {
      report.WarnIfNotAscii(name);
      report.Result("add     " + Shown(name) + " (" + Counted(newBytes.size(), "byte", "bytes") +
                    ")");
      builder.AddFile(name, std::move(newBytes));
      continue;
    }
    std::vector<std::uint8_t> chunks;
    {
      const std::vector<std::uint8_t> oldBytes = ReadWholeFile(trees.oldRoot / PathFromUtf8(name));
      read += oldBytes.size();
      if (reading) reading->Update(read, toRead);
      if (oldBytes == newBytes) {
        ++identical;
        continue;
      }
      chunks = MakeModifyChunks(name, oldBytes, newBytes);
    }
    report.WarnIfNotAscii(name);
    report.Result("modify  " + Shown(name) + " (" + Counted(chunks.size(), "byte", "bytes") +
                  " of chunk list)");
    builder.AddModify(name, static_cast<std::uint32_t>(newBytes.size()), std::move(chunks));
  }
  report.ShowProgress(nullptr);
  reading.reset();

  WritePackageFile(out, FinishWithProgress(builder, terminal),
                   Counted(builder.SectionCount(), "section", "sections") + ", " +
                       Counted(identical, "identical file", "identical files") + " left out",
                   builder.SigningKeyId());
  return 0;
}

}  // namespace

// --delta: a format-2 package, DLTA sections matched against the old files.
constexpr OptionSpec kDiffOptions[] = {
    kVersionOption,
    kLzoOption,
    kBzip2Option,
    {.name = "--delta",
     .help = "format 2: changed files as deltas of the old ones; only newer updaters read it, "
             "and only it refuses a modified file",
     .shown = OptionShown::kAlternative},
    kLevelOption,
    kPlainOption,
    kMemoryOption,
    kSignOption,
    kAnyNameOption};

const CommandSpec kDiffCommand{
    .name = "diff",
    .run = RunDiff,
    .operands = "OLD_DIR NEW_DIR OUT",
    .options = kDiffOptions,
    .helpNotes =
        "Format 1 (--bzip2 or --lzo) is the default because every updater in the field\n"
        "reads it; only format 2 (--delta) refuses a game file that was modified.\n"
        "Symbolic links and special files in either tree are refused: a package\n"
        "carries files only, and a link followed here could put a file from outside\n"
        "the tree into the package.\n"};

int RunDiff(const Args& arguments) {
  ReadOptions read;
  if (auto problem = ReadCommandLine(kDiffCommand, arguments, &read)) {
    return UsageError("diff: " + *problem);
  }
  const bool delta = read.Has("--delta");
  if (delta && (read.Has(kLzoOption.name) || read.Has(kBzip2Option.name))) {
    return UsageError(
        "diff: a --delta package is compressed with zstd; --lzo and --bzip2 are "
        "for the in-place format");
  }
  if (!delta && read.Has(kPlainOption.name)) {
    return UsageError("diff: --plain is for a --delta package");
  }
  PublishOptions options;
  if (auto problem = TakePublishOptions(read, &options)) return UsageError("diff: " + *problem);
  options.plain = read.Has(kPlainOption.name);
  if (const std::optional<std::string> memory = read.Value(kMemoryOption.name)) {
    if (!delta) return UsageError("diff: --memory is for a --delta package");
    options.memory = ParseMemorySize(*memory);
    if (!options.memory) {
      return UsageError("diff: --memory needs a SIZE such as 512M or 8G, not '" + *memory + "'");
    }
  }
  const Args& args = read.Positional();
  if (args.size() != 3) return UsageError("diff needs OLD_DIR NEW_DIR OUT");

  CheckOutputFolder(args[2]);
  Trees trees;
  trees.oldRoot = PathFromUtf8(args[0]);
  trees.newRoot = PathFromUtf8(args[1]);
  trees.oldTree = ListTree(trees.oldRoot);
  trees.newTree = ListTree(trees.newRoot);
  if (const std::optional<int> status = SettleVersion(
          "diff", SettingsFileIn(trees.newRoot, trees.newTree), "NEW_DIR's", &options)) {
    return *status;
  }
  if (const std::optional<int> status =
          CheckVersionStep("diff", SettingsFileIn(trees.oldRoot, trees.oldTree), options.version)) {
    return *status;
  }
  if (const std::optional<int> status =
          CheckOutputName("diff", args[2], options.version, read.Has(kAnyNameOption.name))) {
    return *status;
  }
  Report report;
  CheckTrees(trees, delta, report);
  if (report.Errors() > 0) {
    PrintDiagnostic(Counted(static_cast<std::uint64_t>(report.Errors()), "error", "errors") +
                    "; no package written");
    return 1;
  }
  WarnOfWhatIsLeftOut(trees, report);
  return delta ? WriteDeltaPackage(options, trees, args[2], report)
               : WriteInPlacePackage(options, trees, args[2], report);
}

}  // namespace velmora::tool
