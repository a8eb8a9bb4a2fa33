// velmora-patch apply PACKAGE GAME_DIR [--expect X.Y.Z] [--threads N]
//                     [--public-key PUBLIC_FILE...]:
// applies one package the way the updater does, with the applier's message
// and the system's reason on standard error. With keys (the given files,
// else those built into a keyed build) only a package signed by one of them
// is applied.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "commands.h"
#include "console_text.h"
#include "decode_threads.h"
#include "install/packed_version.h"
#include "key_files.h"
#include "package2_commands.h"
#include "package_report.h"
#include "patch/bzip2_parallel.h"
#include "patch/package2_reader.h"
#include "patch/patch_package.h"
#include "patch/signature.h"
#include "platform/file.h"
#include "progress_line.h"
#include "publish.h"
#include "terminal.h"

namespace velmora::tool {

namespace {

// '/', and on Windows '\' too; on POSIX a '\' is part of a folder's name.
bool IsSeparator(char c) { return c == '/' || c == platform::DirectorySeparator(); }

}  // namespace

int RunApply(const Args& arguments) {
  // A copy, because the shared key and thread options are taken out of it first; the loop below
  // would reject them as unknown.
  Args args = arguments;
  std::vector<std::string> keyFiles;
  if (auto problem = TakePublicKeyFiles(args, &keyFiles)) return UsageError(*problem);
  std::vector<std::string> positional;
  std::optional<std::string> expectText;
  std::optional<std::string> threadsText;
  if (auto problem = TakeThreadsOption(args, &threadsText)) return UsageError(*problem);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--expect") {
      if (i + 1 >= args.size()) return UsageError("'--expect' needs a version X.Y.Z");
      if (expectText) return UsageError("'--expect' given twice");
      // The increment consumes the value, so it is not taken for a positional argument.
      expectText = args[++i];
    } else if (arg.rfind("--expect=", 0) == 0) {
      if (expectText) return UsageError("'--expect' given twice");
      // Skips the 9 characters of "--expect=", so "--expect=1.2.3" leaves "1.2.3". An empty rest
      // still counts as given and goes to ParseExactVersion.
      expectText = arg.substr(9);
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
      return UsageError("unknown option '" + arg + "' for 'apply'");
    } else {
      // A lone "-" also lands here.
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2) return UsageError("'apply' takes PACKAGE and GAME_DIR");
  const std::string& package = positional[0];
  std::string gameDir = positional[1];

  // "dl/patch1.2.3.vlmr" splits into the folder "dl/", separator included, and the name
  // "patch1.2.3.vlmr". A bare name leaves the folder empty; a trailing separator leaves the name
  // empty, which is refused below.
  const std::size_t cut = package.find_last_of("/\\");
  const std::string name = cut == std::string::npos ? package : package.substr(cut + 1);
  const std::string packageDir =
      cut == std::string::npos ? std::string() : package.substr(0, cut + 1);
  if (name.empty()) return UsageError("PACKAGE names a directory, not a package file");
  if (gameDir.empty()) return UsageError("GAME_DIR is empty");
  // The folder is handed on ending in a separator, like packageDir: "game" becomes "game/", while
  // "game/" stays.
  if (!IsSeparator(gameDir.back())) gameDir.push_back('/');

  PackedVersion version;
  // An explicit version wins: the file name is then not parsed, so a package under any name can be
  // applied.
  if (expectText) {
    const std::optional<PackedVersion> parsed = ParseExactVersion(*expectText);
    if (!parsed) return UsageError("'--expect' takes a version X.Y.Z, not '" + *expectText + "'");
    version = *parsed;
  } else if (!VersionFromPackageFileName(name, &version)) {
    return UsageError("'" + name +
                      "' is not named patchX.Y.Z.vlmr; give the version with --expect X.Y.Z");
  }

  // Without --threads the default thread count of these options stands.
  Bzip2DecodeOptions decode;
  if (threadsText) {
    const std::optional<unsigned> threads = ParseThreads(*threadsText);
    if (!threads) return BadThreadsError(*threadsText);
    decode.threads = *threads;
  }

  std::optional<ProgressLine> progress;
  // Redirected errors get no progress line, which keeps logs readable.
  if (StandardErrorIsTerminal()) {
    progress.emplace("velmora-patch: decompressing " + Shown(name), false);
    // The callback refers to the local progress object, so decode must not be used after this
    // function returns.
    decode.progress = [&progress](std::uint64_t done, std::uint64_t total) {
      progress->Update(done, total);
    };
  }
  const PublisherKeys keys = KeysToCheckWith(keyFiles);
  const std::optional<PackageError> error =
      ApplyPackageFile(name, version, packageDir, gameDir, decode, keys);
  // The progress line ends before anything else is printed, on success as on failure, so that an
  // error message does not run into it.
  if (progress) progress->End();
  if (!error) return 0;
  ReportPackageError(*error);
  // The package is checked a second time with the same keys, only to word the reason; the exit
  // status stays 1 whatever this finds.
  if (error->kind == PackageErrorKind::kNoValidSignature) {
    // The player's text says only that; the publisher also learns why.
    const Verification verification =
        IsPackage2File(package) ? Package2Verdict(package, keys)
                                : VerifyPackage(ReadPackageImage(PathFromUtf8(package)), keys);
    std::fprintf(stderr, "velmora-patch: %s: %s\n", Shown(package).c_str(),
                 VerdictText(verification).c_str());
  }
  return 1;
}

}  // namespace velmora::tool
