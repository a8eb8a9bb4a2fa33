// `velmora-patch verify` exits 0 when the
// package carries a valid signature by one of the keys (the given files, or
// the keys built into this program) and an updater would take it, 1
// otherwise. The verdict, good or bad, is the command's result: one line
// "PACKAGE: VERDICT" on standard output.
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "console/console_text.h"
#include "keys/key_files.h"
#include "options.h"
#include "console/output.h"
#include "console/package_report.h"
#include "patch/package_file.h"
#include "patch/signature.h"
#include "publish/publish.h"
#include "publish/updater_refusal.h"

namespace velmora::tool {

constexpr OptionSpec kVerifyOptions[] = {kCheckKeysOption};

const CommandSpec kVerifyCommand{
    .name = "verify", .run = RunVerify, .operands = "PACKAGE", .options = kVerifyOptions};

int RunVerify(const Args& args) {
  ReadOptions options;
  if (auto problem = ReadCommandLine(kVerifyCommand, args, &options)) {
    return UsageError(*problem);
  }
  if (options.Positional().size() != 1) return UsageError("'verify' takes one PACKAGE");
  const std::vector<std::string> keyFiles = options.Values("--public-key");
  const PublisherKeys keys = KeysToCheckWith(keyFiles);
  if (keys.IsEmpty()) {
    return UsageError(
        "'verify' needs --public-key PUBLIC_FILE (no keys are built into this program)");
  }
  const std::string& package = options.Positional().front();
  const std::size_t cut = package.find_last_of("/\\");
  const std::string name = cut == std::string::npos ? package : package.substr(cut + 1);
  // Read as the updaters read it: a package that is unsigned or signed by
  // another key is judged on its last bytes alone.
  const PackageVerification read = VerifyPackage(package, name, keys);
  if (!read.readable) {
    if (read.error.kind == PackageErrorKind::kCannotOpenPackage) {
      PrintDiagnostic(Shown(package) + ": cannot read it: " + OpenProblemText(read.error.system));
    } else {
      ReportPackageError(read.error);
    }
    return 1;
  }
  const std::string reason = VerdictText(read.verification);
  const bool format2 = read.format == PackageFormat::kFormat2;
  if (read.verification.verdict != Verdict::kValid || (!format2 && !read.image)) {
    PrintResult(Shown(package) + ": " + reason);
    return 1;
  }
  // A valid signature on a package the updaters refuse all the same is no
  // success for the publisher who checks it. A format-2 package is read
  // from its file again, section by section.
  const std::span<const std::uint8_t> content =
      read.image ? read.image->File().first(read.verification.signedLength)
                 : std::span<const std::uint8_t>();
  if (const std::optional<std::string> refusal = UpdaterRefusal(package, read.format, content)) {
    PrintResult(Shown(package) + ": " + reason +
                ", but every updater refuses the package: " + *refusal);
    return 1;
  }
  PrintResult(Shown(package) + ": " + reason);
  return 0;
}

}  // namespace velmora::tool
