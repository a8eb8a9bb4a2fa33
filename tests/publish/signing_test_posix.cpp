// The publisher's signing loop with the real tool: keygen, create/diff
// --sign, sign, verify, inspect and apply --public-key; and velmora-patch
// built with the test publisher's key, whose apply takes only packages
// signed by that key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/scratch_folder.h"
#include "support/tool_run_posix.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

using test::ToolRun;

// Drives the command-line tool as a separate process on real files and judges it by exit status,
// both output streams and the bytes left on disk. Trees() lays out the release folders, Diff()
// packs the step from old/ to new/, and Run() or RunKeyed() works on the result. Trees() must come
// before Diff(), and a test that applies packages in a loop puts game/ back before the next pass.
// In these tests status 0 means done, 1 a refusal or a bad verdict, and 2 a command line that
// cannot be used as given.
const std::string kTestSecret = VELMORA_TEST_KEYS_DIR "/test-publisher.secret";
const std::string kTestPublic = VELMORA_TEST_KEYS_DIR "/test-publisher.pub";
const std::string kOtherSecret = VELMORA_TEST_KEYS_DIR "/test-other.secret";
const std::string kOtherPublic = VELMORA_TEST_KEYS_DIR "/test-other.pub";

class Signing : public ::testing::Test {
 protected:
  // Runs the build without a publisher key, which has to be given --public-key before it can
  // verify anything.
  ToolRun Run(const std::vector<std::string>& args) {
    return test::RunProgram(VELMORA_PATCH_BINARY, args, f.Path());
  }
  // Runs the build that carries the test publisher's key, so verify, apply and update check
  // signatures with no key argument.
  ToolRun RunKeyed(const std::vector<std::string>& args) {
    return test::RunProgram(VELMORA_KEYED_PATCH_BINARY, args, f.Path());
  }
  std::string P(const std::string& relative) const { return (f.Path() / relative).string(); }

  // old/ and new/ release trees, game/ a copy of old/.
  void Trees() {
    f.Write("old/data/a.dat", "version one of a");
    f.Write("new/data/a.dat", "version two of a, longer");
    f.Write("new/data/maps/b.map", "a new map");
    f.Write("game/data/a.dat", "version one of a");
  }
  // Snapshot of game/ as relative path to content. Folders are entered as "<dir>", so comparing
  // two snapshots also shows a folder that was added or removed, even an empty one.
  std::map<std::string, std::string> Game() const {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(f.Path() / "game")) {
      files[e.path().lexically_relative(f.Path() / "game").generic_string()] =
          e.is_directory() ? "<dir>" : test::ReadBytes(e.path());
    }
    return files;
  }
  // A package diffed from old/ to new/, for version 1.0.1.
  std::string Diff(const std::string& out, const std::vector<std::string>& extra) {
    // The package may go into a folder of its own, such as "unsigned/patch1.0.1.vlmr", which has
    // to exist before the tool writes there.
    fs::create_directories(fs::path(P(out)).parent_path());
    std::vector<std::string> args{"diff", P("old"), P("new"), P(out), "--version", "1.0.1"};
    args.insert(args.end(), extra.begin(), extra.end());
    const ToolRun run = Run(args);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a function that returns a string.
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return P(out);
  }

  test::ScratchFolder f;
};

TEST_F(Signing, KeygenWritesAPrivateSecretAndRefusesToOverwrite) {
  const ToolRun run = Run({"keygen", P("k.secret"), P("k.pub")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  struct stat status {};
  ASSERT_EQ(stat(P("k.secret").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // The secret is in its file and nowhere in the output.
  const std::string secret = test::ReadBytes(P("k.secret"));
  // Searching for the 64 digits alone finds a leak even if the output printed them without the
  // rest of the key line.
  const std::string seed = secret.substr(secret.rfind(' ') + 1, 64);
  EXPECT_EQ(run.out.find(seed), std::string::npos);
  EXPECT_EQ(run.err.find(seed), std::string::npos);
  EXPECT_NE(run.out.find("key id "), std::string::npos);

  const std::string pub = test::ReadBytes(P("k.pub"));
  // Each pair joins one file that exists with one that does not. Both names must be checked before
  // anything is written, or the refused run would leave half a key pair behind.
  for (const auto& files : std::vector<std::vector<std::string>>{{P("k.secret"), P("fresh.pub")},
                                                                 {P("fresh.secret"), P("k.pub")}}) {
    const ToolRun again = Run({"keygen", files[0], files[1]});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("exists already"), std::string::npos) << again.err;
    EXPECT_FALSE(fs::exists(P("fresh.pub")));
    EXPECT_FALSE(fs::exists(P("fresh.secret")));
  }
  EXPECT_EQ(test::ReadBytes(P("k.secret")), secret);
  EXPECT_EQ(test::ReadBytes(P("k.pub")), pub);
  // One path for both files is a usage error, status 2, unlike the status 1 for files that exist
  // already.
  EXPECT_EQ(Run({"keygen", P("same"), P("same")}).exitCode, 2);
}

// keygen -> diff --sign -> verify -> apply --public-key, both compressions.
TEST_F(Signing, RoundTripWithAFreshKey) {
  Trees();
  ASSERT_EQ(Run({"keygen", P("k.secret"), P("k.pub")}).exitCode, 0);
  for (const char* compression : {"--bzip2", "--lzo"}) {
    SCOPED_TRACE(compression);
    const std::string package = Diff("patch1.0.1.vlmr", {compression, "--sign", P("k.secret")});
    const ToolRun verify = Run({"verify", package, "--public-key", P("k.pub")});
    EXPECT_EQ(verify.exitCode, 0) << verify.err;
    EXPECT_NE(verify.out.find(": valid signature by key "), std::string::npos) << verify.out;
    const ToolRun apply = Run({"apply", package, P("game"), "--public-key", P("k.pub")});
    EXPECT_EQ(apply.exitCode, 0) << apply.err;
    EXPECT_EQ(test::ReadBytes(P("game/data/a.dat")), "version two of a, longer");
    EXPECT_EQ(test::ReadBytes(P("game/data/maps/b.map")), "a new map");
    // Back to the old release, so that the second compression patches the same starting state and
    // cannot pass on files the first one left.
    f.Write("game/data/a.dat", "version one of a");
    fs::remove_all(P("game/data/maps"));
  }
}

TEST_F(Signing, VerifyGivesOneLineReasonsAndExitStatus) {
  Trees();
  const std::string plain = Diff("plain.vlmr", {});
  const std::string signedByTest = Diff("test.vlmr", {"--sign", kTestSecret});
  const std::string bytes = test::ReadBytes(signedByTest);
  // replace(20, 1, 1, c) swaps the one byte at offset 20 for a copy with its lowest bit flipped.
  // The length stays the same and the signature block stays whole, so the verdict is a bad
  // signature and not a damaged block.
  test::WriteBytes(P("flipped.vlmr"),
                   std::string(bytes).replace(20, 1, 1, static_cast<char>(bytes[20] ^ 1)));
  // The signature block is at the end of the package, so dropping 10 bytes cuts into the block and
  // leaves the content before it intact.
  test::WriteBytes(P("cut.vlmr"), bytes.substr(0, bytes.size() - 10));

  struct Case {
    std::string package;
    std::vector<std::string> keys;
    int exitCode;
    std::string reason;
  } cases[] = {
      {signedByTest, {kTestPublic}, 0, "valid signature by key "},
      {signedByTest, {kOtherPublic, kTestPublic}, 0, "valid signature by key "},
      {plain, {kTestPublic}, 1, "unsigned"},
      {signedByTest, {kOtherPublic}, 1, "signed by unknown key "},
      {P("flipped.vlmr"), {kTestPublic}, 1, "bad signature by key "},
      {P("cut.vlmr"), {kTestPublic}, 1, "damaged signature block: the block is cut short"},
  };
  // One matching key is enough, wherever it stands in the list: the second case passes with the
  // unknown key given first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.package + " " + c.reason);
    std::vector<std::string> args{"verify", c.package, "--public-key"};
    args.insert(args.end(), c.keys.begin(), c.keys.end());
    const ToolRun run = Run(args);
    EXPECT_EQ(run.exitCode, c.exitCode);
    // The verdict is the result, good or bad.
    const std::string& line = run.out;
    EXPECT_EQ(run.err, "");
    const std::string expected = c.package + ": " + c.reason;
    EXPECT_EQ(line.rfind(expected, 0), 0u) << line;
    // Exactly one newline keeps the verdict to a single line, which a script can read together
    // with the exit status.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  }
  // Without keys of its own, verify needs --public-key; a secret key file
  // given as a public one is refused without being quoted.
  EXPECT_EQ(Run({"verify", signedByTest}).exitCode, 2);
  const ToolRun secret = Run({"verify", signedByTest, "--public-key", kTestSecret});
  EXPECT_EQ(secret.exitCode, 1);
  EXPECT_NE(secret.err.find("this is a secret key file"), std::string::npos) << secret.err;
  // The refusal may name the file but must not repeat its key line, which would put the secret
  // into terminals and logs.
  EXPECT_EQ(secret.err.find("velmora-ed25519-secret "), std::string::npos);
}

TEST_F(Signing, SignInPlaceReplacesTheBlockAndInspectShowsIt) {
  Trees();
  const std::string package = Diff("patch1.0.1.vlmr", {"--lzo"});
  const std::string plain = test::ReadBytes(package);
  EXPECT_NE(Run({"inspect", package}).out.find("signature: unsigned\n"), std::string::npos);

  // Signed with the other key first, so that the next sign finds a block it has to replace.
  ASSERT_EQ(Run({"sign", package, "--key", kOtherSecret}).exitCode, 0);
  const ToolRun resign = Run({"sign", package, "--key", kTestSecret});
  ASSERT_EQ(resign.exitCode, 0) << resign.err;
  EXPECT_NE(resign.out.find("replacing the signature by key"), std::string::npos);
  const std::string signedBytes = test::ReadBytes(package);
  // One block is 92 bytes. Had the second signature been appended to the first, the package would
  // have grown by 184.
  EXPECT_EQ(signedBytes.size(), plain.size() + 92);
  // The bytes before the block are those of the unsigned package: signing adds to the end and
  // rewrites nothing.
  EXPECT_EQ(signedBytes.substr(0, plain.size()), plain);
  EXPECT_EQ(Run({"verify", package, "--public-key", kTestPublic}).exitCode, 0);
  // The first signer's key no longer verifies, so its signature is really gone.
  EXPECT_EQ(Run({"verify", package, "--public-key", kOtherPublic}).exitCode, 1);

  const ToolRun unchecked = Run({"inspect", package});
  EXPECT_EQ(unchecked.exitCode, 0);
  EXPECT_NE(unchecked.out.find("signature: signed by key "), std::string::npos) << unchecked.out;
  // Without a key, inspect can name the signer but not vouch for it, and has to say so.
  EXPECT_NE(unchecked.out.find("(not checked: no public key given)"), std::string::npos);
  const ToolRun checked = Run({"inspect", package, "--public-key", kTestPublic});
  EXPECT_NE(checked.out.find("signature: valid signature by key "), std::string::npos)
      << checked.out;

  // Not a package, or a package whose block is damaged: nothing is written.
  f.Write("notes.txt", "not a package at all");
  EXPECT_EQ(Run({"sign", P("notes.txt"), "--key", kTestSecret}).exitCode, 1);
  EXPECT_EQ(test::ReadBytes(P("notes.txt")), "not a package at all");
  // Three bytes short, the block is still recognized as one, and sign must refuse it instead of
  // adding a new block behind the remains.
  test::WriteBytes(P("cut.vlmr"), signedBytes.substr(0, signedBytes.size() - 3));
  const ToolRun damaged = Run({"sign", P("cut.vlmr"), "--key", kTestSecret});
  EXPECT_EQ(damaged.exitCode, 1);
  EXPECT_NE(damaged.err.find("signature block is damaged"), std::string::npos) << damaged.err;
  EXPECT_NE(Run({"inspect", P("cut.vlmr")}).out.find("signature: damaged signature block"),
            std::string::npos);
  // A missing key is a usage error, status 2; a public key file where the secret one belongs is
  // read and refused, status 1.
  EXPECT_EQ(Run({"sign", package}).exitCode, 2);
  EXPECT_EQ(Run({"sign", package, "--key", kTestPublic}).exitCode, 1);
}

// velmora-patch built with the test publisher's key: apply takes only
// packages that key signed, and a refused package touches no game file.
TEST_F(Signing, KeyedBuildAppliesOnlyItsPublishersPackages) {
  Trees();
  for (const char* compression : {"--bzip2", "--lzo"}) {
    SCOPED_TRACE(compression);
    const std::string package = Diff("patch1.0.1.vlmr", {compression, "--sign", kTestSecret});
    const ToolRun verify = RunKeyed({"verify", package});
    EXPECT_EQ(verify.exitCode, 0) << verify.err;
    const ToolRun apply = RunKeyed({"apply", package, P("game")});
    EXPECT_EQ(apply.exitCode, 0) << apply.err;
    EXPECT_EQ(test::ReadBytes(P("game/data/a.dat")), "version two of a, longer");
    f.Write("game/data/a.dat", "version one of a");
    fs::remove_all(P("game/data/maps"));
  }

  // Taken after the loop has put the old release back, so a refused package is measured against an
  // unpatched game.
  const std::map<std::string, std::string> before = Game();
  // Both packages keep the name patch1.0.1.vlmr in folders of their own, because the player's text
  // begins with the file name.
  const std::string unsignedPackage = Diff("unsigned/patch1.0.1.vlmr", {});
  const std::string foreign = Diff("foreign/patch1.0.1.vlmr", {"--sign", kOtherSecret});
  const std::pair<std::string, std::string> refusals[] = {{unsignedPackage, ": unsigned\n"},
                                                          {foreign, ": signed by unknown key "}};
  for (const auto& [package, reason] : refusals) {
    SCOPED_TRACE(package);
    const ToolRun apply = RunKeyed({"apply", package, P("game")});
    EXPECT_EQ(apply.exitCode, 1);
    // The player's text, then the publisher's reason.
    EXPECT_EQ(apply.err.rfind("patch1.0.1.vlmr没有有效的发行者签名!\n", 0), 0u) << apply.err;
    EXPECT_NE(apply.err.find("velmora-patch: " + package + reason), std::string::npos) << apply.err;
    // Equal snapshots rule out changed files as well as new ones, such as data/maps/b.map from the
    // package.
    EXPECT_EQ(Game(), before);
    // A dry run checks with the same keys: it would not get further.
    const ToolRun dryRun = RunKeyed({"apply", package, P("game"), "--dry-run"});
    EXPECT_EQ(dryRun.exitCode, 1);
    EXPECT_EQ(dryRun.err.rfind("patch1.0.1.vlmr没有有效的发行者签名!\n", 0), 0u) << dryRun.err;
    // A dry run that got past the signature would have something to report on standard output; a
    // refused one prints nothing there.
    EXPECT_EQ(dryRun.out, "");
  }
  // --public-key takes the place of the built-in keys.
  EXPECT_EQ(RunKeyed({"apply", foreign, P("game"), "--public-key", kOtherPublic}).exitCode, 0);
}

// The update run of a keyed velmora-patch: the window's run, so the same
// refusal, then "更新失败!"; signed by the publisher, the same folder updates.
TEST_F(Signing, KeyedUpdateRunRefusesAnUnsignedPackageThenAppliesTheSignedOne) {
  Trees();
  // The update run takes the installed version, 1.0.0, from this file and finds patch1.0.1.vlmr
  // beside it as the next step.
  f.Write("game/var/kiv/update.ini", "[Setting]\nVersion=1.0.0\n");
  const std::string package = Diff("game/var/kiv/patch1.0.1.vlmr", {"--lzo"});
  // The package and update.ini lie inside game/, so the snapshot has to follow both writes; it
  // then also shows that a refused run leaves them alone.
  const std::map<std::string, std::string> before = Game();
  for (const bool dryRun : {false, true}) {
    SCOPED_TRACE(dryRun ? "--dry-run" : "applying");
    const ToolRun refused =
        RunKeyed(dryRun ? std::vector<std::string>{"update", P("game"), "--dry-run"}
                        : std::vector<std::string>{"update", P("game")});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("patch1.0.1.vlmr没有有效的发行者签名!\n"), std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("更新失败!"), std::string::npos) << refused.err;
    // Only the installed version is printed: the run stopped before it reached 1.0.1.
    EXPECT_EQ(refused.out, "1.0.0\n");
    EXPECT_EQ(Game(), before);
  }
  // Without keys of its own, update takes --public-key the same way.
  const ToolRun given = Run({"update", P("game"), "--public-key", kTestPublic});
  EXPECT_EQ(given.exitCode, 1);
  EXPECT_NE(given.err.find("没有有效的发行者签名!"), std::string::npos) << given.err;
  EXPECT_EQ(Game(), before);

  // Signed where it lies, with folder and version file as the refused runs left them, so the
  // signature is the only thing that turns the refusal into an update.
  ASSERT_EQ(Run({"sign", package, "--key", kTestSecret}).exitCode, 0);
  const ToolRun updated = RunKeyed({"update", P("game")});
  EXPECT_EQ(updated.exitCode, 0) << updated.err;
  EXPECT_EQ(test::ReadBytes(P("game/data/a.dat")), "version two of a, longer");
}

}  // namespace
}  // namespace velmora
