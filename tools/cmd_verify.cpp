// velmora-patch verify PACKAGE [--public-key PUBLIC_FILE...]: exit 0 when the
// package carries a valid signature by one of the keys (the given files, or
// the keys built into this program), 1 otherwise, with one line saying why.
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "console_text.h"
#include "key_files.h"
#include "package2_commands.h"
#include "patch/package2_reader.h"
#include "patch/signature.h"
#include "publish.h"

namespace velmora::tool {

int RunVerify(const Args& arguments) {
  Args args = arguments;
  std::vector<std::string> keyFiles;
  if (auto problem = TakePublicKeyFiles(args, &keyFiles)) return UsageError(*problem);
  for (const std::string& arg : args) {
    if (arg.size() > 1 && arg[0] == '-')
      return UsageError("unknown option '" + arg + "' for 'verify'");
  }
  if (args.size() != 1) return UsageError("'verify' takes one PACKAGE");
  const PublisherKeys keys = KeysToCheckWith(keyFiles);
  if (keys.IsEmpty()) {
    return UsageError(
        "'verify' needs --public-key PUBLIC_FILE (no keys are built into this program)");
  }
  const std::string& package = args.front();
  if (IsPackage2File(package)) return VerifyPackage2Command(package, keys);
  const PackageImage image = ReadPackageImage(PathFromUtf8(package));
  const Verification verification = VerifyPackage(image, keys);
  const std::string reason = VerdictText(verification);
  if (verification.verdict == Verdict::kValid) {
    std::printf("%s: %s\n", Shown(package).c_str(), reason.c_str());
    return 0;
  }
  std::fprintf(stderr, "velmora-patch: %s: %s\n", Shown(package).c_str(), reason.c_str());
  return 1;
}

}  // namespace velmora::tool
