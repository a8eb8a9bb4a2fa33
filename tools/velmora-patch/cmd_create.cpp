// `velmora-patch create` (its usage: kCreateCommand), with each ENTRY one of
//   add NAME=FILE        an ADDF section writing FILE's content to NAME
//   modify NAME=OLD,NEW  a MODI section turning OLD into NEW in place
//   delta NAME=OLD,NEW   a DLTA section (format 2) turning OLD into NEW
// Sections are written in the order of the entries; one for the settings
// file (var/kiv/update.ini) comes last. On a terminal the compression
// shows its progress.
#include <stdexcept>
#include <string>

#include "commands.h"
#include "console/console_text.h"
#include "options.h"
#include "console/output.h"
#include "patch/chunk_diff.h"
#include "publish/publish.h"
#include "publish/delta_builder.h"
#include "console/terminal.h"

namespace velmora::tool {

namespace {

// "NAME=REST" split at the first '=' (a Name holds no '=' here; file paths may).
bool SplitEntry(const std::string& text, std::string* name, std::string* rest) {
  const std::size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  *name = text.substr(0, eq);
  *rest = text.substr(eq + 1);
  return true;
}

// The NAME=... after the entry kind args[i], split at its '=' and its Name
// checked; the exit status of a problem otherwise.
std::optional<int> ReadEntry(const Args& args, std::size_t i, std::string* name,
                             std::string* rest) {
  if (i + 1 >= args.size()) return UsageError("create: '" + args[i] + "' needs NAME=...");
  if (!SplitEntry(args[i + 1], name, rest)) {
    return UsageError("create: '" + args[i + 1] + "' is not NAME=...");
  }
  if (auto problem = CheckSectionName(*name)) {
    PrintDiagnostic("create: '" + Shown(*name) + "': " + Shown(*problem));
    return 1;
  }
  return std::nullopt;
}

// The entries of a format-2 package: add NAME=FILE and delta NAME=OLD,NEW.
int CreateDeltaPackage(const PublishOptions& options, const Args& args) {
  const std::string& out = args.front();
  Package2Builder builder(options);
  for (std::size_t i = 1; i < args.size(); i += 2) {
    const std::string& kind = args[i];
    if (kind == "modify") {
      return UsageError(
          "create: 'modify' and 'delta' cannot be in one package (a package with delta sections "
          "has no in-place patches)");
    }
    if (kind != "add" && kind != "delta") {
      return UsageError("create: an entry starts with 'add', 'modify' or 'delta', not '" + kind +
                        "'");
    }
    std::string name, rest;
    if (const std::optional<int> status = ReadEntry(args, i, &name, &rest)) return *status;
    if (kind == "add") {
      if (rest.empty()) return UsageError("create: add " + name + "= needs a FILE");
      builder.AddFile(name, PathFromUtf8(rest));
      continue;
    }
    const std::size_t comma = rest.find(',');
    if (comma == std::string::npos || comma == 0 || comma + 1 == rest.size()) {
      return UsageError("create: delta " + name + "= needs OLD,NEW");
    }
    builder.AddDelta(name, PathFromUtf8(rest.substr(0, comma)),
                     PathFromUtf8(rest.substr(comma + 1)));
  }
  WritePackageFile(out, builder.Finish(),
                   "format 2, " + Counted(builder.SectionCount(), "section", "sections"),
                   builder.SigningKeyId());
  return 0;
}

}  // namespace

constexpr OptionSpec kCreateOptions[] = {kVersionOption, kLzoOption, kBzip2Option, kLevelOption,
                                         kSignOption};

const CommandSpec kCreateCommand{
    .name = "create",
    .run = RunCreate,
    .operands = "OUT",
    .options = kCreateOptions,
    .trailing = "ENTRY...",
    .notes = "      ENTRY: add NAME=FILE | modify NAME=OLD,NEW | delta NAME=OLD,NEW\n"};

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
  for (std::size_t i = 1; i < args.size(); i += 2) delta = delta || args[i] == "delta";
  if (delta && compressionGiven) {
    return UsageError(
        "create: a package with delta entries is compressed with zstd; --lzo and "
        "--bzip2 are for the in-place format");
  }
  CheckOutputFolder(out);
  if (delta) return CreateDeltaPackage(options, args);

  PackageBuilder builder(options);
  for (std::size_t i = 1; i < args.size(); i += 2) {
    const std::string& kind = args[i];
    if (kind != "add" && kind != "modify") {
      return UsageError("create: an entry starts with 'add' or 'modify', not '" + kind + "'");
    }
    std::string name, rest;
    if (const std::optional<int> status = ReadEntry(args, i, &name, &rest)) return *status;
    if (kind == "add") {
      if (rest.empty()) return UsageError("create: add " + name + "= needs a FILE");
      builder.AddFile(name, ReadWholeFile(PathFromUtf8(rest)));
      PrintResult("add     " + Shown(name));
    } else {
      // OLD,NEW split at the first ',': the old file's path holds no ','.
      const std::size_t comma = rest.find(',');
      if (comma == std::string::npos || comma == 0 || comma + 1 == rest.size()) {
        return UsageError("create: modify " + name + "= needs OLD,NEW");
      }
      std::vector<std::uint8_t> newBytes = ReadWholeFile(PathFromUtf8(rest.substr(comma + 1)));
      if (newBytes.size() > kMaxModifiedFileSize) {
        PrintDiagnostic("create: '" + Shown(name) + "': 2 GiB or more cannot be patched in place");
        return 1;
      }
      std::vector<std::uint8_t> chunks;
      {
        const std::vector<std::uint8_t> oldBytes =
            ReadWholeFile(PathFromUtf8(rest.substr(0, comma)));
        chunks = MakeModifyChunks(name, oldBytes, newBytes);
      }
      const auto finalSize = static_cast<std::uint32_t>(newBytes.size());
      PrintResult("modify  " + Shown(name) + " (" + Counted(chunks.size(), "byte", "bytes") +
                  " of chunk list)");
      builder.AddModify(name, finalSize, std::move(chunks));
    }
  }

  WritePackageFile(out, FinishWithProgress(builder, StandardErrorIsTerminal()),
                   Counted(builder.SectionCount(), "section", "sections"), builder.SigningKeyId());
  return 0;
}

}  // namespace velmora::tool
