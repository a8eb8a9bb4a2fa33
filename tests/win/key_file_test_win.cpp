// Key files on Windows: a new key file in a folder with a Chinese name, an
// existing one never overwritten, and the signing loop through them.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "keys/key_files.h"
#include "patch/package_writer.h"
#include "patch/signature.h"
#include "publish/publish.h"
#include "support/win_temp_folder.h"

namespace velmora {
namespace {

using test::WinTempFolder;

TEST(KeyFileWin, CreatedOnceThenNeverOverwrittenAndReadBack) {
  WinTempFolder temp;
  const std::filesystem::path secret = temp.Path() / L"\u5BC6\u94A5.secret";  // 密钥
  const std::filesystem::path pub = temp.Path() / L"\u5BC6\u94A5.pub";
  const SecretKey key = SecretKey::Generate();
  std::string text = key.FileText();
  tool::CreateNewKeyFile(secret, text, /*secret=*/true);
  tool::CreateNewKeyFile(pub, PublicKeyFileText(key.Public()), /*secret=*/false);
  EXPECT_THROW(tool::CreateNewKeyFile(secret, "other", true), std::runtime_error);
  EXPECT_EQ(temp.Read(L"\u5BC6\u94A5.secret"), text);
  WipeText(text);

  const SecretKey loaded = tool::LoadSecretKey(tool::Utf8FromPath(secret));
  EXPECT_EQ(loaded.Public(), key.Public());
  const PublisherKeys keys = tool::KeysToCheckWith({tool::Utf8FromPath(pub)});
  const ByteVector package =
      SignPackage(PackageWriter(PackedVersion::FromParts(1, 2, 6)).Build(), loaded);
  EXPECT_EQ(VerifyPackage(PackageImage(package), keys).verdict, Verdict::kValid);
}

}  // namespace
}  // namespace velmora
