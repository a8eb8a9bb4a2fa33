// velmora-patch keygen SECRET_FILE PUBLIC_FILE: a new publisher key pair.
// The secret key goes only into its file (mode 0600); neither file may
// exist yet, so a key in use is never replaced by accident.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "commands.h"
#include "console_text.h"
#include "key_files.h"
#include "patch/signature.h"
#include "publish.h"

namespace velmora::tool {

int RunKeygen(const Args& args) {
  if (args.size() != 2) return UsageError("'keygen' takes SECRET_FILE and PUBLIC_FILE");
  const std::filesystem::path secretPath = PathFromUtf8(args[0]);
  const std::filesystem::path publicPath = PathFromUtf8(args[1]);
  std::error_code ec;
  if (std::filesystem::equivalent(secretPath, publicPath, ec) || args[0] == args[1]) {
    return UsageError("SECRET_FILE and PUBLIC_FILE must be two different files");
  }
  for (const std::string& file : args) {
    if (std::filesystem::exists(std::filesystem::symlink_status(PathFromUtf8(file), ec))) {
      std::fprintf(stderr, "velmora-patch: keygen: '%s' exists already; not overwriting it\n",
                   Shown(file).c_str());
      return 1;
    }
  }

  const SecretKey key = SecretKey::Generate();
  const PublicKey publicKey = key.Public();
  {
    std::string text = key.FileText();
    try {
      CreateNewKeyFile(secretPath, text, /*secret=*/true);
    } catch (...) {
      WipeText(text);
      throw;
    }
    WipeText(text);
  }
  try {
    CreateNewKeyFile(publicPath, PublicKeyFileText(publicKey), /*secret=*/false);
  } catch (...) {
    // Half a key pair is of no use: the secret file made above goes again.
    std::filesystem::remove(secretPath, ec);
    throw;
  }
  std::printf("key id %s\n", KeyIdText(publicKey.Id()).c_str());
  std::printf("secret key: %s (keep it private; it signs packages)\n", Shown(args[0]).c_str());
  std::printf("public key: %s (build it into the updater)\n", Shown(args[1]).c_str());
  return 0;
}

}  // namespace velmora::tool
