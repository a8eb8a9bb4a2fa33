// What sign and verify do to and with the file they are given: a FIFO is
// refused at once, sign keeps the package as it was (mode, owner, links)
// and refuses what it cannot keep, both refuse a package that the updaters
// would refuse, and key files that others could swap are refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "patch/package_writer.h"
#include "patch/signature.h"
#include "support/scratch_folder.h"
#include "support/tool_run_posix.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

using test::ToolRun;

const std::string kTestSecret = VELMORA_TEST_KEYS_DIR "/test-publisher.secret";
const std::string kTestPublic = VELMORA_TEST_KEYS_DIR "/test-publisher.pub";

mode_t ModeOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode;
}

class SigningFiles : public ::testing::Test {
 protected:
  ToolRun Run(const std::vector<std::string>& args) {
    return test::RunProgram(VELMORA_PATCH_BINARY, args, f.Path());
  }
  std::string P(const std::string& relative) const { return (f.Path() / relative).string(); }
  // An unsigned package of version, written by the package writer.
  std::string Package(const std::string& relative, PackedVersion version) {
    const ByteVector bytes = PackageWriter(version).Add("data/a.dat", Bytes("new content")).Build();
    test::WriteBytes(P(relative), std::string(bytes.begin(), bytes.end()));
    return P(relative);
  }
  // The test publisher's key, through the library, for packages sign would
  // refuse to sign.
  static SecretKey TestKey() {
    std::string problem;
    std::optional<SecretKey> key = ParseSecretKeyFile(test::ReadBytes(kTestSecret), &problem);
    EXPECT_TRUE(key) << problem;
    return std::move(*key);
  }

  test::ScratchFolder f;
};

TEST_F(SigningFiles, AFifoIsRefusedAtOnce) {
  ASSERT_EQ(::mkfifo(P("f.vlmr").c_str(), 0600), 0);
  const std::vector<std::vector<std::string>> commands = {
      {"sign", P("f.vlmr"), "--key", kTestSecret},
      {"verify", P("f.vlmr"), "--public-key", kTestPublic},
      {"create", P("out.vlmr"), "--version", "1.0.1", "add", "a.dat=" + P("f.vlmr")},
  };
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(args.front());
    const ToolRun run = Run(args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("not a regular file"), std::string::npos) << run.err;
  }
  EXPECT_FALSE(fs::exists(P("out.vlmr")));
}

TEST_F(SigningFiles, SignKeepsTheModeOfThePackage) {
  for (const mode_t mode : {0600, 0640, 0644, 0664, 0755}) {
    SCOPED_TRACE(mode);
    const std::string package = Package("patch1.0.1.vlmr", PackedVersion::FromParts(1, 0, 1));
    ASSERT_EQ(::chmod(package.c_str(), mode), 0);
    const ToolRun run = Run({"sign", package, "--key", kTestSecret});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ModeOf(package) & 07777, mode);
    EXPECT_EQ(Run({"verify", package, "--public-key", kTestPublic}).exitCode, 0);
    // Nothing is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(f.Path()), fs::directory_iterator()), 3);
    fs::remove(package);
  }
}

TEST_F(SigningFiles, SignKeepsAnotherUsersPackageHersWhenRunAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may keep another user's file as hers";
  const std::string package = Package("patch1.0.1.vlmr", PackedVersion::FromParts(1, 0, 1));
  ASSERT_EQ(::chown(package.c_str(), 4242, 4343), 0);
  ASSERT_EQ(::chmod(package.c_str(), 0600), 0);
  ASSERT_EQ(Run({"sign", package, "--key", kTestSecret}).exitCode, 0);
  struct stat status {};
  ASSERT_EQ(::stat(package.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 4242u);
  EXPECT_EQ(status.st_gid, 4343u);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST_F(SigningFiles, SignRefusesWhatItCannotKeepAndFollowsASymbolicLink) {
  const std::string original = Package("patch1.0.1.vlmr", PackedVersion::FromParts(1, 0, 1));
  const std::string bytes = test::ReadBytes(original);

  ASSERT_EQ(::chmod(original.c_str(), 0444), 0);
  ToolRun run = Run({"sign", original, "--key", kTestSecret});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("is read-only"), std::string::npos) << run.err;
  EXPECT_EQ(test::ReadBytes(original), bytes);
  ASSERT_EQ(::chmod(original.c_str(), 0644), 0);

  ASSERT_EQ(::link(original.c_str(), P("second-name.vlmr").c_str()), 0);
  run = Run({"sign", original, "--key", kTestSecret});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("has 2 hard links"), std::string::npos) << run.err;
  EXPECT_EQ(test::ReadBytes(original), bytes);
  EXPECT_EQ(test::ReadBytes(P("second-name.vlmr")), bytes);
  fs::remove(P("second-name.vlmr"));

  // The link stays a link, and what it points to is signed.
  fs::create_directories(P("links"));
  fs::create_symlink(original, P("links/patch1.0.1.vlmr"));
  run = Run({"sign", P("links/patch1.0.1.vlmr"), "--key", kTestSecret});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("signed " + original + " (the target of the symbolic link " +
                         P("links/patch1.0.1.vlmr") + ")"),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(S_ISLNK(ModeOf(P("links/patch1.0.1.vlmr"))));
  EXPECT_EQ(test::ReadBytes(original).size(), bytes.size() + signature::kBlockSize);
  EXPECT_EQ(Run({"verify", original, "--public-key", kTestPublic}).exitCode, 0);
}

// The updaters hold the header's version against the file name and need a
// body that decodes to its declared size; a signature does not change that.
TEST_F(SigningFiles, SignAndVerifySayWhenEveryUpdaterRefusesThePackage) {
  const std::string renamed = Package("renamed/patch1.2.7.vlmr", PackedVersion::FromParts(1, 2, 6));
  const std::string whole = Package("cut/patch1.2.6.vlmr", PackedVersion::FromParts(1, 2, 6));
  const std::string full = test::ReadBytes(whole);
  test::WriteBytes(whole, full.substr(0, full.size() * 6 / 10));
  const std::string cut = whole;
  struct Case {
    std::string package;
    std::string reason;
  } cases[] = {
      {renamed, "its header says version 1.2.6, its file name 1.2.7"},
      {cut, "its body does not decompress (cut short or damaged)"},
  };
  const SecretKey key = TestKey();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.package);
    const std::string before = test::ReadBytes(c.package);
    const ToolRun sign = Run({"sign", c.package, "--key", kTestSecret});
    EXPECT_EQ(sign.exitCode, 1);
    // After the warning that the test key file can be read by others.
    const std::string refusal = "velmora-patch: sign: '" + c.package +
                                "': every updater would refuse it: " + c.reason + "; not signed\n";
    EXPECT_TRUE(sign.err.ends_with(refusal)) << sign.err;
    EXPECT_EQ(test::ReadBytes(c.package), before);

    // Signed all the same, by other means: the signature holds, the
    // package is still refused.
    const ByteVector signedBytes = SignPackage(Bytes(before), key);
    test::WriteBytes(c.package, std::string(signedBytes.begin(), signedBytes.end()));
    const ToolRun verify = Run({"verify", c.package, "--public-key", kTestPublic});
    EXPECT_EQ(verify.exitCode, 1);
    // The verdict is verify's result, on standard output like a good one.
    EXPECT_EQ(verify.err, "");
    EXPECT_EQ(verify.out, c.package + ": valid signature by key " + KeyIdText(key.Public().Id()) +
                              ", but every updater refuses the package: " + c.reason + "\n");
  }
}

TEST_F(SigningFiles, KeyFilesOthersCouldSwapAreRefused) {
  const std::string package = Package("patch1.0.1.vlmr", PackedVersion::FromParts(1, 0, 1));
  const std::string secret = test::ReadBytes(kTestSecret);
  const std::string pub = test::ReadBytes(kTestPublic);
  struct Case {
    const char* what;
    mode_t folderMode;
    mode_t fileMode;
    const char* problem;
  } cases[] = {
      {"a folder others can write", 0777, 0600, "which others can write"},
      {"a folder its group can write", 0770, 0600, "which others can write"},
      {"a key file others can write", 0755, 0602, "can be written by others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::WriteBytes(P("keys/k.secret"), secret);
    test::WriteBytes(P("keys/k.pub"), pub);
    ASSERT_EQ(::chmod(P("keys").c_str(), c.folderMode), 0);
    for (const char* file : {"keys/k.secret", "keys/k.pub"}) {
      ASSERT_EQ(::chmod(P(file).c_str(), c.fileMode), 0);
    }
    const ToolRun sign = Run({"sign", package, "--key", P("keys/k.secret")});
    EXPECT_EQ(sign.exitCode, 1);
    EXPECT_NE(sign.err.find(c.problem), std::string::npos) << sign.err;
    const ToolRun verify = Run({"verify", package, "--public-key", P("keys/k.pub")});
    EXPECT_EQ(verify.exitCode, 1);
    EXPECT_NE(verify.err.find(c.problem), std::string::npos) << verify.err;
    fs::remove_all(P("keys"));
  }
  // A folder with the sticky bit lets only a file's owner swap it.
  test::WriteBytes(P("sticky/k.secret"), secret);
  ASSERT_EQ(::chmod(P("sticky/k.secret").c_str(), 0600), 0);
  ASSERT_EQ(::chmod(P("sticky").c_str(), 01777), 0);
  const ToolRun sticky = Run({"sign", package, "--key", P("sticky/k.secret")});
  EXPECT_EQ(sticky.exitCode, 0) << sticky.err;
}

TEST_F(SigningFiles, AKeyFileOfAnotherUserIsRefusedEvenToRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  const std::string package = Package("patch1.0.1.vlmr", PackedVersion::FromParts(1, 0, 1));
  test::WriteBytes(P("keys/k.secret"), test::ReadBytes(kTestSecret));
  ASSERT_EQ(::chmod(P("keys/k.secret").c_str(), 0600), 0);
  ASSERT_EQ(::chown(P("keys/k.secret").c_str(), 4242, 4242), 0);
  const ToolRun sign = Run({"sign", package, "--key", P("keys/k.secret")});
  EXPECT_EQ(sign.exitCode, 1);
  EXPECT_NE(sign.err.find("belongs to another user (uid 4242)"), std::string::npos) << sign.err;
}

}  // namespace
}  // namespace velmora
