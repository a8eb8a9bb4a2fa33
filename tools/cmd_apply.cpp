// velmora-patch apply PACKAGE GAME_DIR [--expect X.Y.Z] [--public-key FILE...]:
// applies one package the way the updater does, with the applier's messages
// on standard error. With keys (the given files, else those built into a
// keyed build) only a package signed by one of them is applied.
#include <cstdio>
#include <optional>
#include <string>

#include "commands.h"
#include "console_text.h"
#include "install/packed_version.h"
#include "key_files.h"
#include "patch/patch_package.h"
#include "platform/file.h"
#include "platform/message_box.h"

namespace velmora::tool {

namespace {

// '/', and on Windows '\' too; on POSIX a '\' is part of a folder's name.
bool IsSeparator(char c) { return c == '/' || c == platform::DirectorySeparator(); }

// Passes messages on to the console and counts them, so that a package
// that failed without a message of its own still gets a line.
class CountingConsole final : public MessageBoxSink {
 public:
  void Show(const MessageBoxRequest& request) override {
    ++m_count;
    m_console.Show(request);
  }
  int Count() const { return m_count; }

 private:
  ToolConsole m_console;
  int m_count = 0;
};

}  // namespace

int RunApply(const Args& arguments) {
  Args args = arguments;
  std::vector<std::string> keyFiles;
  if (auto problem = TakePublicKeyFiles(args, &keyFiles)) return UsageError(*problem);
  std::vector<std::string> positional;
  std::optional<std::string> expectText;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--expect") {
      if (i + 1 >= args.size()) return UsageError("'--expect' needs a version X.Y.Z");
      if (expectText) return UsageError("'--expect' given twice");
      expectText = args[++i];
    } else if (arg.rfind("--expect=", 0) == 0) {
      if (expectText) return UsageError("'--expect' given twice");
      expectText = arg.substr(9);
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
      return UsageError("unknown option '" + arg + "' for 'apply'");
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2) return UsageError("'apply' takes PACKAGE and GAME_DIR");
  const std::string& package = positional[0];
  std::string gameDir = positional[1];

  const std::size_t cut = package.find_last_of("/\\");
  const std::string name = cut == std::string::npos ? package : package.substr(cut + 1);
  const std::string packageDir = cut == std::string::npos ? std::string() : package.substr(0, cut + 1);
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

  const PublisherKeys keys = KeysToCheckWith(keyFiles);
  CountingConsole messages;
  const bool applied = CPatchPackage(name, messages, keys).Apply(version, packageDir, gameDir);
  if (!applied && messages.Count() == 0) {
    // The applier leaves a package it cannot read at all to its caller.
    std::fprintf(stderr, "velmora-patch: %s could not be read whole\n", Shown(package).c_str());
  }
  return applied ? 0 : 1;
}

}  // namespace velmora::tool
