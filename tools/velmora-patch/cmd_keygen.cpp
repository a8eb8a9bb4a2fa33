// `velmora-patch keygen` makes a new publisher key pair.
// The secret key goes only into its file (mode 0600); neither file may
// exist yet, so a key in use is never replaced by accident. A missing
// folder for the secret key is made, only for its owner (mode 0700).
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "commands.h"
#include "console/console_text.h"
#include "keys/key_files.h"
#include "options.h"
#include "console/output.h"
#include "patch/signature.h"
#include "publish/publish.h"

namespace velmora::tool {

namespace {

// Makes the folders of path that do not exist yet, each readable by its
// owner only, and reports each one made. Throws std::runtime_error naming
// the folder that could not be made.
void MakeSecretFolder(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path folder = path.parent_path(); !folder.empty() && !fs::exists(folder, ec);
       folder = folder.parent_path()) {
    missing.push_back(folder);
    if (folder == folder.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!fs::create_directory(*it, ec) && ec) {
      throw std::runtime_error("cannot create the folder '" + Utf8FromPath(*it) +
                               "': " + ec.message());
    }
    fs::permissions(*it, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) {
      throw std::runtime_error("cannot make the folder '" + Utf8FromPath(*it) +
                               "' private: " + ec.message());
    }
    PrintResult("created folder " + Shown(Utf8FromPath(*it)) + " for the secret key");
  }
}

}  // namespace

const CommandSpec kKeygenCommand{
    .name = "keygen", .run = RunKeygen, .operands = "SECRET_FILE PUBLIC_FILE"};

int RunKeygen(const Args& arguments) {
  ReadOptions options;
  if (auto problem = ReadCommandLine(kKeygenCommand, arguments, &options)) {
    return UsageError(*problem);
  }
  const std::vector<std::string>& args = options.Positional();
  if (args.size() != 2) return UsageError("'keygen' takes SECRET_FILE and PUBLIC_FILE");
  const std::filesystem::path secretPath = PathFromUtf8(args[0]);
  const std::filesystem::path publicPath = PathFromUtf8(args[1]);
  std::error_code ec;
  if (std::filesystem::equivalent(secretPath, publicPath, ec) || args[0] == args[1]) {
    return UsageError("SECRET_FILE and PUBLIC_FILE must be two different files");
  }
  for (const std::string& file : args) {
    if (std::filesystem::exists(std::filesystem::symlink_status(PathFromUtf8(file), ec))) {
      PrintDiagnostic("'" + Shown(file) + "' exists already; not overwriting it");
      return 1;
    }
  }

  MakeSecretFolder(secretPath);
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
  PrintResult("key id " + KeyIdText(publicKey.Id()));
  PrintResult("secret key: " + Shown(args[0]) + " (keep it private; it signs packages)");
  PrintResult("public key: " + Shown(args[1]) + " (build it into the updater)");
  return 0;
}

}  // namespace velmora::tool
