// velmora-patch sign PACKAGE --key SECRET_FILE: signs a package in place.
// The file is replaced atomically, so it is either the old package or the
// signed one; a signature it carried already is replaced.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "console_text.h"
#include "key_files.h"
#include "patch/package2_layout.h"
#include "patch/package2_signature.h"
#include "patch/package_layout.h"
#include "patch/signature.h"
#include "publish.h"

namespace velmora::tool {

// Usage errors all return before a file is touched. The write comes last, so a failure while
// loading the key, checking the magic or signing leaves the package on disk as it was.
int RunSign(const Args& args) {
  std::optional<std::string> keyFile;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--key") {
      if (i + 1 >= args.size()) return UsageError("'--key' needs a SECRET_FILE");
      if (keyFile) return UsageError("'--key' given twice");
      // The pre-increment steps over the value, so a key file whose name starts with '-' is not
      // taken for an option.
      keyFile = args[++i];
    } else if (arg.size() > 1 && arg[0] == '-') {
      return UsageError("unknown option '" + arg + "' for 'sign'");
    } else {
      // A lone '-' also lands here as a package name, because the option test wants more than one
      // character.
      positional.push_back(arg);
    }
  }
  if (positional.size() != 1) return UsageError("'sign' takes one PACKAGE");
  if (!keyFile) return UsageError("'sign' needs --key SECRET_FILE");
  const std::string& package = positional.front();

  const SecretKey key = LoadSecretKey(*keyFile);
  const std::vector<std::uint8_t> file = ReadWholeFile(PathFromUtf8(package));
  // A file shorter than a header gets magic 0 instead of a read past its end.
  const std::uint32_t magic =
      file.size() >= package::kHeaderSize ? package::ReadLe32(file.data()) : 0;
  const bool format2 = magic == package2::kMagic;
  if (magic != package::kMagicBzip2 && magic != package::kMagicLzo1x && !format2) {
    std::fprintf(stderr, "velmora-patch: sign: '%s' is not a patch package\n",
                 Shown(package).c_str());
    return 1;
  }
  // Signing does not use this result; it only selects the closing message.
  const BlockSearch old = FindSignatureBlock(file);
  std::vector<std::uint8_t> signedFile;
  // Only a std::runtime_error from signing is reported here; errors from loading the key or from
  // reading and writing files pass to the caller.
  try {
    signedFile = format2 ? SignPackage2(file, key) : SignPackage(file, key);
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "velmora-patch: sign: '%s': %s\n", Shown(package).c_str(), e.what());
    return 1;
  }
  WriteFileAtomically(PathFromUtf8(package), signedFile);
  const std::string id = KeyIdText(key.Public().Id());
  if (old.state == BlockState::kPresent) {
    std::printf("signed %s with key %s (replacing the signature by key %s)\n",
                Shown(package).c_str(), id.c_str(), KeyIdText(old.keyId).c_str());
  } else {
    std::printf("signed %s with key %s\n", Shown(package).c_str(), id.c_str());
  }
  return 0;
}

}  // namespace velmora::tool
