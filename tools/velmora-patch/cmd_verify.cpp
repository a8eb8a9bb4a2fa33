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
#include "inspect_verify.h"
#include "patch/format2/reader.h"
#include "patch/format1/reader.h"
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
  if (IsPackage2File(package)) return VerifyPackage2Command(package, keys);
  // Read as the updaters read it: a package that is unsigned or signed by
  // another key is judged on its last bytes alone.
  const SignedPackageRead read = ReadSignedPackage(package, keys);
  if (!read.complete) {
    PrintDiagnostic(Shown(package) + ": cannot read it: " + OpenProblemText(read.system));
    return 1;
  }
  const std::string reason = VerdictText(read.verification);
  if (read.verification.verdict != Verdict::kValid || !read.image) {
    PrintResult(Shown(package) + ": " + reason);
    return 1;
  }
  // A valid signature on a package the updaters refuse all the same is no
  // success for the publisher who checks it.
  if (const std::optional<std::string> refusal =
          UpdaterRefusal(package, read.image->File().first(read.verification.signedLength))) {
    PrintResult(Shown(package) + ": " + reason +
                ", but every updater refuses the package: " + *refusal);
    return 1;
  }
  PrintResult(Shown(package) + ": " + reason);
  return 0;
}

}  // namespace velmora::tool
