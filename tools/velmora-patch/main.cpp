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

// The commands in the order of the usage text.
constexpr const CommandSpec* kCommands[] = {
    &kUpdateCommand,  &kApplyCommand, &kInspectCommand, &kVersionCommand, &kHoldMarkerCommand,
    &kCreateCommand,  &kDiffCommand,  &kKeygenCommand,  &kSignCommand,    &kVerifyCommand,
    &kPublishCommand, &kCheckCommand, &kRepairCommand,
};

constexpr const char* kProgramUsage =
    "  velmora-patch COMMAND --help\n"
    "  velmora-patch --version\n"
    "  velmora-patch --help\n";

// Every exit status with its meaning, as README's table has them; with a
// command, those it can end with.
std::string ExitStatusLines(std::string_view command = {}) {
  constexpr std::size_t kIndent = 7;
  std::string text = "exit status:\n";
  for (const ExitStatus& status : kExitStatuses) {
    // A command's own help lists the statuses it can end with.
    const std::string commands = std::string(" ") + status.commands + " ";
    if (!command.empty() && *status.commands != '\0' &&
        commands.find(" " + std::string(command) + " ") == std::string::npos) {
      continue;
    }
    std::string lead = "  " + std::string(status.status);
    lead.resize(kIndent, ' ');
    text += WrappedLines(lead, status.meaning, kIndent);
  }
  return text;
}

std::string Usage() {
  std::string text = "usage:\n";
  for (const CommandSpec* command : kCommands) text += UsageLines(*command);
  return text + kProgramUsage;
}

std::string Usage(const CommandSpec& command) { return "usage:\n" + UsageLines(command); }

// What --help shows: the usage of every command, then the exit statuses.
std::string Help() { return Usage() + ExitStatusLines(); }
// What `COMMAND --help` prints: the usage, a line for each option, the
// command's notes, then the exit statuses.
std::string Help(const CommandSpec& command) {
  std::string text = Usage(command);
  if (!command.options.empty()) text += "options:\n" + OptionLines(command);
  return text + std::string(command.helpNotes) + ExitStatusLines(command.name);
}

const CommandSpec* FindCommand(const std::string& name) {
  for (const CommandSpec* command : kCommands) {
    if (name == command->name) return command;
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

int RunCommand(const CommandSpec& command, const Args& args) {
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
      if (const CommandSpec* command = FindCommand(argv[1])) {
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
    const std::string feed = BuiltInFeedUrl();
    PrintResult("feed: " + (feed.empty() ? std::string("none") : Shown(feed)));
    return 0;
  }
  if (const CommandSpec* command = FindCommand(name)) {
    return RunCommand(*command, Args(argv.begin() + 1, argv.end()));
  }
  UsageError("unknown command '" + name + "'");
  WriteErr(Usage());
  return kUsageStatus;
}

}  // namespace velmora::tool
