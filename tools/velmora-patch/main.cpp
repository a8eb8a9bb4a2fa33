// velmora-patch: the command-line side of the installer, for publishers and
// scripted use. Texts are UTF-8 on every platform.
#include <exception>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "console/console_text.h"
#include "console/output.h"
#include "patch/builtin_keys.h"
#include "tool_main.h"

namespace velmora::tool {

namespace {

struct Command {
  const char* name;
  int (*run)(const Args&);
  // Its lines of the usage text, each starting "  velmora-patch NAME".
  const char* usage;
  // Its options, for the help's line each.
  std::span<const OptionSpec> options;
  // What its help says after the options, in whole lines.
  const char* notes = "";
};

constexpr const char* kDiffNotes =
    "Format 1 (--bzip2 or --lzo) is the default because every updater in the field\n"
    "reads it; only format 2 (--delta) refuses a game file that was modified.\n"
    "Symbolic links and special files in either tree are refused: a package\n"
    "carries files only, and a link followed here could put a file from outside\n"
    "the tree into the package.\n";

constexpr const char* kCreateNotes =
    "A file added needs its top-level folder on the players' machines: var/, a\n"
    "folder a modify or delta entry patches a file in, or one of --old OLD_DIR.\n";

const Command kCommands[] = {
    {"update", RunUpdate,
     "  velmora-patch update GAME_DIR [--original] [--threads N]\n"
     "                       [--dry-run] [--public-key PUBLIC_FILE...]\n",
     kUpdateOptions},
    {"apply", RunApply,
     "  velmora-patch apply PACKAGE GAME_DIR [--expect X.Y.Z] [--threads N]\n"
     "                      [--dry-run] [--public-key PUBLIC_FILE...]\n",
     kApplyOptions},
    {"inspect", RunInspect, "  velmora-patch inspect PACKAGE [--public-key PUBLIC_FILE...]\n",
     kInspectOptions},
    {"version", RunVersion, "  velmora-patch version [GAME_DIR]\n", {}},
    {"hold-marker", RunHoldMarker, "  velmora-patch hold-marker NAME\n", {}},
    {"create", RunCreate,
     "  velmora-patch create OUT [--version X.Y.Z] [--lzo | --bzip2] [--level N]\n"
     "                       [--sign SECRET_FILE] [--old OLD_DIR] [--any-name] ENTRY...\n"
     "      ENTRY: add NAME=FILE | modify NAME=OLD,NEW | delta NAME=OLD,NEW\n",
     kCreateOptions, kCreateNotes},
    {"diff", RunDiff,
     "  velmora-patch diff OLD_DIR NEW_DIR OUT [--version X.Y.Z] [--lzo | --bzip2 | --delta]\n"
     "                     [--level N] [--sign SECRET_FILE] [--any-name]\n",
     kDiffOptions, kDiffNotes},
    {"keygen", RunKeygen, "  velmora-patch keygen SECRET_FILE PUBLIC_FILE\n", {}},
    {"sign", RunSign, "  velmora-patch sign PACKAGE --key SECRET_FILE\n", kSignOptions},
    {"verify", RunVerify, "  velmora-patch verify PACKAGE [--public-key PUBLIC_FILE...]\n",
     kVerifyOptions},
};

constexpr const char* kProgramUsage =
    "  velmora-patch COMMAND --help\n"
    "  velmora-patch --version\n"
    "  velmora-patch --help\n";

// Every exit status with its meaning, as README's table has them.
std::string ExitStatusLines() {
  constexpr std::size_t kIndent = 7;
  std::string text = "exit status:\n";
  for (const ExitStatus& status : kExitStatuses) {
    std::string lead = "  " + std::string(status.status);
    lead.resize(kIndent, ' ');
    text += WrappedLines(lead, status.meaning, kIndent);
  }
  return text;
}

std::string Usage() {
  std::string text = "usage:\n";
  for (const Command& command : kCommands) text += command.usage;
  return text + kProgramUsage;
}

std::string Usage(const Command& command) { return std::string("usage:\n") + command.usage; }

// What --help shows: the usage, then the exit statuses.
std::string Help() { return Usage() + ExitStatusLines(); }
std::string Help(const Command& command) {
  std::string text = Usage(command);
  if (!command.options.empty()) text += "options:\n" + OptionLines(command.options);
  return text + command.notes + ExitStatusLines();
}

const Command* FindCommand(const std::string& name) {
  for (const Command& command : kCommands) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

// --help or -h among the options (not after "--") asks for the usage of
// the command instead of running it.
bool AsksForHelp(const Args& args) {
  for (const std::string& arg : args) {
    if (arg == "--") return false;
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

int RunCommand(const Command& command, const Args& args) {
  if (AsksForHelp(args)) {
    WriteOut(Help(command));
    return 0;
  }
  int status = 0;
  try {
    status = command.run(args);
  } catch (const std::bad_alloc&) {
    PrintDiagnostic("out of memory");
    return 1;
  } catch (const std::exception& e) {
    PrintDiagnostic(Shown(e.what()));
    return 1;
  }
  // The problem is printed where it was found; the command's own usage
  // follows it here, so that every usage error shows the same lines.
  if (status == kUsageStatus) WriteErr(Usage(command));
  return status;
}

// "publisher keys: none", or the ids of the keys this program was built
// with, so that a release can be told from its --version.
std::string BuiltInKeysLine() {
  std::string line = "publisher keys:";
  const PublisherKeys keys = BuiltInPublisherKeys();
  if (keys.IsEmpty()) return line + " none";
  const char* separator = " ";
  for (const PublicKey& key : keys.Keys()) {
    line += separator + KeyIdText(key.Id());
    separator = ", ";
  }
  return line;
}

}  // namespace

int UsageError(const std::string& problem) {
  if (!problem.empty()) PrintDiagnostic(Shown(problem));
  return kUsageStatus;
}

int ToolMain(const Args& argv) {
  if (argv.empty()) {
    WriteErr(Usage());
    return kUsageStatus;
  }
  const std::string& name = argv.front();
  if (name == "--help" || name == "-h" || name == "help") {
    // "help COMMAND": that command's usage.
    if (argv.size() == 2) {
      if (const Command* command = FindCommand(argv[1])) {
        WriteOut(Help(*command));
        return 0;
      }
    }
    WriteOut(Help());
    return 0;
  }
  if (name == "--version") {
    if (argv.size() > 1) {
      UsageError("'--version' takes nothing after it");
      WriteErr(Usage());
      return kUsageStatus;
    }
    PrintResult("velmora-patch " VELMORA_VERSION);
    PrintResult(BuiltInKeysLine());
    return 0;
  }
  if (const Command* command = FindCommand(name)) {
    return RunCommand(*command, Args(argv.begin() + 1, argv.end()));
  }
  UsageError("unknown command '" + name + "'");
  WriteErr(Usage());
  return kUsageStatus;
}

}  // namespace velmora::tool
