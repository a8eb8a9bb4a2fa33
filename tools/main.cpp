// velmora-patch: the command-line side of the installer, for publishers and
// scripted use. Texts are UTF-8 on every platform.
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "commands.h"
#include "console_text.h"
#include "output.h"
#include "patch/builtin_keys.h"
#include "tool_main.h"

namespace velmora::tool {

namespace {

// Written as it stands by ToolMain for help and by UsageError after a problem. It is kept by hand,
// apart from kCommands, so a new or changed command has to be entered in both.
constexpr const char* kUsage =
    "usage:\n"
    "  velmora-patch update GAME_DIR [--original] [--threads N]\n"
    "                       [--dry-run] [--public-key PUBLIC_FILE...]\n"
    "  velmora-patch apply PACKAGE GAME_DIR [--expect X.Y.Z] [--threads N]\n"
    "                      [--dry-run] [--public-key PUBLIC_FILE...]\n"
    "  velmora-patch inspect PACKAGE [--public-key PUBLIC_FILE...]\n"
    "  velmora-patch version [GAME_DIR]\n"
    "  velmora-patch hold-marker NAME\n"
    "  velmora-patch create OUT --version X.Y.Z [--lzo | --bzip2] [--level N]\n"
    "                       [--sign SECRET_FILE] ENTRY...\n"
    "      ENTRY: add NAME=FILE | modify NAME=OLD,NEW | delta NAME=OLD,NEW\n"
    "  velmora-patch diff OLD_DIR NEW_DIR OUT --version X.Y.Z [--lzo | --bzip2 | --delta]\n"
    "                     [--level N] [--sign SECRET_FILE]\n"
    "  velmora-patch keygen SECRET_FILE PUBLIC_FILE\n"
    "  velmora-patch sign PACKAGE --key SECRET_FILE\n"
    "  velmora-patch verify PACKAGE [--public-key PUBLIC_FILE...]\n"
    "  velmora-patch --version\n"
    "  velmora-patch --help\n";

// run gets only the arguments after the command's name, and what it returns becomes ToolMain's own
// result.
struct Command {
  const char* name;
  int (*run)(const Args&);
};

// ToolMain compares whole names from the top, so abbreviations such as "insp" are unknown
// commands. The help and --version words are handled before this table is searched.
constexpr Command kCommands[] = {
    {"update", RunUpdate},
    {"apply", RunApply},
    {"inspect", RunInspect},
    {"version", RunVersion},
    {"hold-marker", RunHoldMarker},
    {"create", RunCreate},
    {"diff", RunDiff},
    {"keygen", RunKeygen},
    {"sign", RunSign},
    {"verify", RunVerify},
};

// "publisher keys: none", or the ids of the keys this program was built
// with, so that a release can be told from its --version.
std::string BuiltInKeysLine() {
  std::string line = "publisher keys:";
  const PublisherKeys keys = BuiltInPublisherKeys();
  if (keys.IsEmpty()) return line + " none";
  // The first id follows a space and later ones a comma, so two keys read "publisher keys: A, B".
  const char* separator = " ";
  for (const PublicKey& key : keys.Keys()) {
    line += separator + KeyIdText(key.Id());
    separator = ", ";
  }
  return line;
}

}  // namespace

// Status 2 tells a wrong call from a command that ended in an exception, which gives 1. An empty
// problem writes the usage alone.
int UsageError(const std::string& problem) {
  if (!problem.empty()) PrintDiagnostic(Shown(problem));
  WriteErr(kUsage);
  return 2;
}

// argv starts at the command's name, not the program's.
int ToolMain(const Args& argv) {
  if (argv.empty()) return UsageError("");
  const std::string& name = argv.front();
  if (name == "--help" || name == "-h" || name == "help") {
    WriteOut(kUsage);
    return 0;
  }
  if (name == "--version") {
    // Help ignores further arguments, but here they are refused.
    if (argv.size() > 1) return UsageError("'--version' takes nothing after it");
    PrintResult("velmora-patch " VELMORA_VERSION);
    PrintResult(BuiltInKeysLine());
    return 0;
  }
  for (const Command& command : kCommands) {
    if (name == command.name) {
      Args rest(argv.begin() + 1, argv.end());
      try {
        // Commands may simply throw: both handlers turn that into one diagnostic and status 1.
        // std::bad_alloc derives from std::exception, so its handler has to come first to give the
        // plain wording.
        return command.run(rest);
      } catch (const std::bad_alloc&) {
        PrintDiagnostic("out of memory");
        return 1;
      } catch (const std::exception& e) {
        PrintDiagnostic(Shown(e.what()));
        return 1;
      }
    }
  }
  return UsageError("unknown command '" + name + "'");
}

}  // namespace velmora::tool
