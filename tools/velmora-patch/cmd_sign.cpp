// `velmora-patch sign` signs a package in place.
// The file is replaced atomically, so it is either the old package or the
// signed one, and keeps its mode and owner; a signature it carried already
// is replaced. A package that every updater would refuse is not signed.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>
#include <string>
#include <vector>

#include "commands.h"
#include "console/console_text.h"
#include "keys/key_files.h"
#include "options.h"
#include "console/output.h"
#include "patch/format2/layout.h"
#include "patch/package2_signature.h"
#include "patch/format1/layout.h"
#include "patch/signature.h"
#include "publish/publish.h"
#include "publish/replace_file.h"
#include "publish/updater_refusal.h"

namespace velmora::tool {

constexpr OptionSpec kSignOptions[] = {{.name = "--key",
                                        .kind = OptionKind::kValue,
                                        .needs = "a SECRET_FILE",
                                        .operand = "SECRET_FILE",
                                        .help = "the publisher's secret key to sign with",
                                        .shown = OptionShown::kRequired}};

const CommandSpec kSignCommand{
    .name = "sign", .run = RunSign, .operands = "PACKAGE", .options = kSignOptions};

int RunSign(const Args& args) {
  ReadOptions options;
  if (auto problem = ReadCommandLine(kSignCommand, args, &options)) {
    return UsageError(*problem);
  }
  const std::optional<std::string> keyFile = options.Value("--key");
  const std::vector<std::string>& positional = options.Positional();
  if (positional.size() != 1) return UsageError("'sign' takes one PACKAGE");
  if (!keyFile) return UsageError("'sign' needs --key SECRET_FILE");
  const std::string& package = positional.front();

  // A symbolic link is followed: the package it names is signed in its own
  // folder, and the link stays a link.
  const std::filesystem::path given = PathFromUtf8(package);
  std::filesystem::path target = given;
  std::error_code error;
  const bool link = std::filesystem::is_symlink(given, error);
  if (link) {
    target = std::filesystem::canonical(given, error);
    if (error) {
      PrintDiagnostic("sign: cannot follow the symbolic link '" + Shown(package) +
                      "': " + error.message());
      return 1;
    }
  }
  const std::string targetText = Utf8FromPath(target);

  const SecretKey key = LoadSecretKey(*keyFile);
  const PackageImage image = ReadPackageImage(target);
  const std::span<const std::uint8_t> file = image.File();
  const std::uint32_t magic =
      file.size() >= package::kHeaderSize ? package::ReadLe32(file.data()) : 0;
  const bool format2 = magic == package2::kMagic;
  if (magic != package::kMagicBzip2 && magic != package::kMagicLzo1x && !format2) {
    PrintDiagnostic("sign: '" + Shown(package) + "' is not a patch package");
    return 1;
  }
  const BlockSearch old = FindSignatureBlock(file);
  std::vector<std::uint8_t> signedFile;
  try {
    signedFile = format2 ? SignPackage2(file, key) : SignPackage(file, key);
  } catch (const std::runtime_error& e) {
    PrintDiagnostic("sign: '" + Shown(package) + "': " + e.what());
    return 1;
  }
  // Through a link, both names are held against the header: an updater may
  // meet the package under either.
  for (const std::string& name : link ? std::vector{package, targetText} : std::vector{package}) {
    if (const std::optional<std::string> refusal =
            UpdaterRefusal(name, file.first(old.signedLength))) {
      PrintDiagnostic("sign: '" + Shown(name) + "': every updater would refuse it: " + *refusal +
                      "; not signed");
      return 1;
    }
  }
  ReplaceFileKeepingIt(target, signedFile);
  const std::string id = KeyIdText(key.Public().Id());
  const std::string signedName =
      link ? Shown(targetText) + " (the target of the symbolic link " + Shown(package) + ")"
           : Shown(package);
  if (old.state == BlockState::kPresent) {
    PrintResult("signed " + signedName + " with key " + id + " (replacing the signature by key " +
                KeyIdText(old.keyId) + ")");
  } else {
    PrintResult("signed " + signedName + " with key " + id);
  }
  return 0;
}

}  // namespace velmora::tool
