// `velmora-patch apply` (its usage: kApplyCommand) applies one package the way the updater does,
// with the applier's message and the system's reason on standard error. With keys (the given files,
// else those built into a keyed build) only a package signed by one of them
// is applied. --dry-run goes as far as the first write and lists, on
// standard output, what the package would write.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "run/player_texts.h"
#include "commands.h"
#include "console/console_text.h"
#include "decode_threads.h"
#include "install/packed_version.h"
#include "console/interrupt.h"
#include "keys/key_files.h"
#include "options.h"
#include "console/output.h"
#include "console/package_report.h"
#include "patch/bzip2_parallel.h"
#include "patch/package_check.h"
#include "patch/package_apply.h"
#include "patch/signature.h"
#include "platform/file.h"
#include "console/progress_line.h"
#include "publish/publish.h"
#include "console/terminal.h"

namespace velmora::tool {

namespace {

// '/', and on Windows '\' too; on POSIX a '\' is part of a folder's name.
bool IsSeparator(char c) { return c == '/' || c == platform::DirectorySeparator(); }

constexpr const char* kInterruptedNotice =
    "velmora-patch: interrupted; the package may be applied only in part: running the same "
    "command again finishes it\n";

}  // namespace

constexpr OptionSpec kApplyOptions[] = {
    {.name = "--expect",
     .kind = OptionKind::kValue,
     .needs = "a version X.Y.Z",
     .operand = "X.Y.Z",
     .help = "the version the package's header must carry (default: the one its file name "
             "says)"},
    kThreadsOption,
    kDryRunOption,
    kPublicKeyOption,
};

const CommandSpec kApplyCommand{
    .name = "apply", .run = RunApply, .operands = "PACKAGE GAME_DIR", .options = kApplyOptions};

int RunApply(const Args& args) {
  ReadOptions command;
  if (auto problem = ReadCommandLine(kApplyCommand, args, &command)) {
    return UsageError(*problem);
  }
  const std::vector<std::string>& positional = command.Positional();
  const std::vector<std::string> keyFiles = command.Values("--public-key");
  const std::optional<std::string> expectText = command.Value("--expect");
  const std::optional<std::string> threadsText = command.Value("--threads");
  const bool dryRun = command.Has("--dry-run");
  if (positional.size() != 2) return UsageError("'apply' takes PACKAGE and GAME_DIR");
  const std::string& package = positional[0];
  std::string gameDir = positional[1];

  const std::size_t cut = package.find_last_of("/\\");
  const std::string name = cut == std::string::npos ? package : package.substr(cut + 1);
  const std::string packageDir =
      cut == std::string::npos ? std::string() : package.substr(0, cut + 1);
  if (name.empty()) return UsageError("PACKAGE names a directory, not a package file");
  if (gameDir.empty()) return UsageError("GAME_DIR is empty");
  if (!IsSeparator(gameDir.back())) gameDir.push_back('/');

  PackedVersion version;
  if (expectText) {
    const std::optional<PackedVersion> parsed = ParseExactVersion(*expectText);
    if (!parsed) return UsageError("'--expect' takes a version X.Y.Z, not '" + *expectText + "'");
    version = *parsed;
  } else if (!VersionFromPackageFileName(name, &version)) {
    return UsageError("'" + name +
                      "' is not named patchX.Y.Z.vlmr; give the version with --expect X.Y.Z");
  }

  unsigned threads = 0;
  if (threadsText) {
    const std::optional<unsigned> parsed = ParseThreads(*threadsText);
    if (!parsed) return BadThreadsError(*threadsText);
    threads = *parsed;
  }

  std::optional<ProgressLine> progress;
  PackageProgressHook progressHook;
  if (StandardErrorIsTerminal()) {
    progress.emplace("velmora-patch: decompressing " + Shown(name), false);
    progressHook = [&progress](std::uint64_t done, std::uint64_t total) {
      progress->Update(done, total);
    };
  }
  const ApplyOptions options(KeysToCheckWith(keyFiles), threads, std::move(progressHook));
  const PackageTarget target{name, version, packageDir, gameDir};
  std::optional<PackageError> error;
  std::vector<PlannedWrite> writes;
  Verification verification;
  if (dryRun) {
    std::set<std::string> added;
    error = CheckPackageFile(target, options, &added, &writes, &verification);
  } else {
    const std::string notice = std::string(kInterruptedText) + "\n" + kInterruptedNotice;
    const InterruptNotice interrupt(notice.c_str());
    error = ApplyPackageFile(target, options, &verification);
  }
  if (progress) progress->End();
  if (!error) {
    if (dryRun) {
      PrintPlannedWrites(name, writes);
      PrintDiagnostic("dry run: nothing was written");
    }
    return 0;
  }
  ReportPackageError(*error);
  if (error->kind == PackageErrorKind::kNoValidSignature) {
    // The player's text says only that; the publisher also learns why,
    // from the same reading of the file.
    PrintDiagnostic(Shown(package) + ": " + VerdictText(verification));
  }
  return 1;
}

}  // namespace velmora::tool
