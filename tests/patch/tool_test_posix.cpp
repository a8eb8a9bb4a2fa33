// velmora-patch apply and inspect, run as a separate program.
#include <functional>

#include "applier_fixture.h"
#include "support/full_filesystem_posix.h"
#include "support/tool_run_posix.h"

namespace velmora::test {
namespace {

class ToolTest : public ApplierTest {
 protected:
  // Runs velmora-patch with args, in workDir when one is given; its output
  // goes through files in the test's root folder.
  ToolRun Run(const std::vector<std::string>& args, const std::string& workDir = "") {
    return RunProgram(VELMORA_PATCH_BINARY, args, Root(), workDir);
  }
  std::string PackagePath() const { return (Packages() / kName).string(); }
};

TEST_F(ToolTest, ApplyTakesTheVersionFromTheName) {
  PutGameFile("data/m.dat", "0123456789");
  PutPackage(PackageWriter(kVersion)
                 .Modify("data/m.dat", 5, {{1, Bytes("X")}})
                 .Add("data/new/a.dat", Bytes("new"))
                 .Build());
  std::filesystem::create_directories(Game() / "data");
  for (const std::string& gameDir : {Game().string(), GameDir()}) {
    SCOPED_TRACE(gameDir);
    const ToolRun result = Run({"apply", PackagePath(), gameDir});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(GameFile("data/m.dat"), "0X234");
    EXPECT_EQ(GameFile("data/new/a.dat"), "new");
  }
}

TEST_F(ToolTest, ApplyWithExpectAndAPackageWithoutDirectory) {
  PutPackage(PackageWriter(PackedVersion::FromParts(3, 4, 5)).Add("a.dat", Bytes("A")).Build(),
             "any-name.bin");
  const ToolRun result =
      Run({"apply", "any-name.bin", Game().string(), "--expect", "3.4.5"}, Packages().string());
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(GameFile("a.dat"), "A");

  const ToolRun wrong =
      Run({"apply", "--expect=3.4.6", "any-name.bin", Game().string()}, Packages().string());
  EXPECT_EQ(wrong.exitCode, 1);
  EXPECT_EQ(wrong.err, "any-name.bin版本号错误!\n");
}

// A dry run stops at the same failures with the same words, except for
// what only the write itself meets (a device in the way).
TEST_F(ToolTest, ApplyFailuresPrintTheApplierMessages) {
  struct Case {
    const char* label;
    std::function<void()> setup;
    std::string err;
    bool dryRunToo = true;
  } cases[] = {
      {"missing package", [] {},
       "打开更新数据文件[patch1.2.6.vlmr]失败!\n请确认更新时游戏不在运行。\n"
       "velmora-patch: " +
           PackagePath() + ": No such file or directory\n"},
      {"missing MODI target",
       [this] { PutPackage(PackageWriter(kVersion).Modify("gone.dat", 0, {}).Build()); },
       "打开要更新的文件[" + GameDir() +
           "gone.dat]失败!\n请确认更新时游戏不在运行。\n"
           "velmora-patch: " +
           GameDir() + "gone.dat: No such file or directory\n"},
      {"invalid section",
       [this] { PutPackage(PackageWriter(kVersion).WithoutTerminator().Build()); },
       "patch1.2.6.vlmr含有不合法的数据节!\n"},
      {"a device, which the file layer refuses itself: no reason",
       [this] {
         std::filesystem::create_symlink("/dev/null", Game() / "null.dat");
         PutPackage(PackageWriter(kVersion).Add("null.dat", Bytes("x")).Build());
       },
       "增添文件[" + GameDir() + "null.dat]失败!\n请确认更新时游戏不在运行。\n", false},
      {"ADDF in a top-level folder that is missing",
       [this] { PutPackage(PackageWriter(kVersion).Add("none/a.dat", Bytes("x")).Build()); },
       "增添文件[" + GameDir() +
           "none/a.dat]失败!\n请确认更新时游戏不在运行。\n"
           "velmora-patch: " +
           GameDir() + "none/a.dat: No such file or directory\n"},
      {"short header", [this] { PutPackage(Bytes("ZBLV")); },
       "velmora-patch: " + (Packages() / kName).string() + " could not be read whole\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(Packages() / kName);
    c.setup();
    const ToolRun result = Run({"apply", PackagePath(), Game().string()});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
    if (!c.dryRunToo) continue;
    const ToolRun dry = Run({"apply", PackagePath(), Game().string(), "--dry-run"});
    EXPECT_EQ(dry.exitCode, 1);
    EXPECT_EQ(dry.err, c.err);
    EXPECT_EQ(dry.out, "");
  }
}

// --dry-run decodes and checks the whole package, lists what it would
// write and touches nothing.
TEST_F(ToolTest, ApplyDryRunListsTheWritesAndTouchesNothing) {
  PutGameFile("data/m.dat", "0123456789");
  std::filesystem::permissions(Game() / "data/m.dat", std::filesystem::perms::owner_read,
                               std::filesystem::perm_options::replace);
  PutPackage(PackageWriter(kVersion)
                 .Modify("data/m.dat", 5, {{1, Bytes("X")}})
                 .Add("data/new/a.dat", Bytes("new"))
                 .Add("top.dat", Bytes("top!"))
                 .Build());
  const auto before = std::filesystem::last_write_time(Game() / "data/m.dat");
  const ToolRun dry = Run({"apply", PackagePath(), Game().string(), "--dry-run"});
  EXPECT_EQ(dry.exitCode, 0) << dry.err;
  EXPECT_EQ(dry.out,
            "patch1.2.6.vlmr: would modify data/m.dat (to 5 bytes)\n"
            "patch1.2.6.vlmr: would add data/new/a.dat (3 bytes)\n"
            "patch1.2.6.vlmr: would add top.dat (4 bytes)\n");
  EXPECT_EQ(dry.err, "velmora-patch: dry run: nothing was written\n");
  EXPECT_EQ(GameFile("data/m.dat"), "0123456789");
  EXPECT_EQ(std::filesystem::last_write_time(Game() / "data/m.dat"), before);
  EXPECT_EQ(std::filesystem::status(Game() / "data/m.dat").permissions(),
            std::filesystem::perms::owner_read);
  EXPECT_FALSE(std::filesystem::exists(Game() / "data/new"));
  EXPECT_FALSE(std::filesystem::exists(Game() / "top.dat"));

  // The run it stood for goes through.
  const ToolRun apply = Run({"apply", PackagePath(), Game().string()});
  EXPECT_EQ(apply.exitCode, 0) << apply.err;
  EXPECT_EQ(GameFile("data/m.dat"), "0X234");
  EXPECT_EQ(GameFile("data/new/a.dat"), "new");
}

// A bzip2 body of several blocks gives the same files on any number of
// threads; with standard error not a terminal no progress line is drawn.
TEST_F(ToolTest, ApplyDecodesOnTheThreadsAsked) {
  std::string content;
  for (int i = 0; content.size() < 350000; ++i) content += std::to_string(i * 104729LL) + ",";
  PutPackage(PackageWriter(kVersion).Bzip2(1).Add("big.dat", Bytes(content)).Build());
  for (const std::vector<std::string>& threads :
       {std::vector<std::string>{}, {"--threads", "1"}, {"--threads=3"}, {"--threads", "16"}}) {
    std::vector<std::string> args{"apply", PackagePath(), Game().string()};
    args.insert(args.end(), threads.begin(), threads.end());
    std::filesystem::remove(Game() / "big.dat");
    const ToolRun result = Run(args);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(GameFile("big.dat") == content);
  }
}

// On a terminal the progress line is drawn in place once the package has
// taken longer than the delay: never for a quick package with the usual
// second; with no delay, block by block up to 100% on threads, and once,
// at the end, for the one-call decoder.
TEST_F(ToolTest, ApplyDrawsTheProgressLineOnATerminal) {
  std::string content;
  for (int i = 0; content.size() < 350000; ++i) content += std::to_string(i * 104729LL) + ",";
  PutPackage(PackageWriter(kVersion).Bzip2(1).Add("big.dat", Bytes(content)).Build());
  const std::string lead = "\rvelmora-patch: decompressing patch1.2.6.vlmr ";
  const std::vector<std::string> apply{"apply", PackagePath(), Game().string()};

  EXPECT_EQ(RunProgramOnTerminal(VELMORA_PATCH_BINARY, apply).err, "");
  std::vector<std::string> oneCall = apply;
  oneCall.insert(oneCall.end(), {"--threads", "1"});
  EXPECT_EQ(RunProgramOnTerminal(VELMORA_PATCH_BINARY, oneCall, "0").err, lead + "100%\r\n");

  std::vector<std::string> threads = apply;
  threads.push_back("--threads=3");
  const ToolRun run = RunProgramOnTerminal(VELMORA_PATCH_BINARY, threads, "0");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err.rfind(lead, 0), 0u) << run.err;
  EXPECT_GT(run.err.size(), 2 * lead.size()) << run.err;  // more than one percentage
  const std::string end = lead + "100%\r\n";
  ASSERT_GE(run.err.size(), end.size());
  EXPECT_EQ(run.err.substr(run.err.size() - end.size()), end) << run.err;
  EXPECT_TRUE(GameFile("big.dat") == content);
}

// On a full disk the player's text is followed by the system's reason.
TEST_F(ToolTest, ApplyOnAFullDiskAddsTheSystemsReason) {
  FullFilesystem disk;
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a small file system here";
  const std::filesystem::path game = disk.Path() / "game";
  std::filesystem::create_directory(game);
  disk.Fill();
  PutPackage(PackageWriter(kVersion).Add("big.dat", ByteVector(100000, 'x')).Build());
  const ToolRun result = Run({"apply", PackagePath(), game.string()});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err,
            "磁盘空间不足! 安装patch1.2.6.vlmr需要98 KB的可用空间。\n"
            "velmora-patch: " +
                game.string() + "/big.dat: No space left on device\n");
}

// A Name may carry terminal control bytes; the tool shows them as \xNN,
// keeping only the line break of the message's own text.
TEST_F(ToolTest, ControlBytesInNamesAreShownEscaped) {
  const std::string name = "nodir/\x1B]0;owned\x07\x1B[2J\x7F\n.dat";
  PutPackage(PackageWriter(kVersion).Add(name, Bytes("x")).Build());
  const ToolRun apply = Run({"apply", PackagePath(), GameDir()});
  EXPECT_EQ(apply.exitCode, 1);
  EXPECT_EQ(apply.err,
            "增添文件[" + GameDir() +
                "nodir/\\x1B]0;owned\\x07\\x1B[2J\\x7F\\x0A.dat]失败!\n"
                "请确认更新时游戏不在运行。\n"
                "velmora-patch: " +
                GameDir() +
                "nodir/\\x1B]0;owned\\x07\\x1B[2J\\x7F\\x0A.dat: No such file or directory\n");
  const ToolRun inspect = Run({"inspect", PackagePath()});
  EXPECT_EQ(inspect.exitCode, 0);
  EXPECT_NE(inspect.out.find("ADDF nodir/\\x1B]0;owned\\x07\\x1B[2J\\x7F\\x0A.dat data 1\n"),
            std::string::npos)
      << inspect.out;
  for (const std::string& text : {apply.err, inspect.out}) {
    EXPECT_EQ(text.find_first_of("\x1B\x07\x7F"), std::string::npos);
  }
}

// C1 controls reach a terminal as escape sequences too: U+0080 to U+009F
// in UTF-8 and the bytes 0x80 to 0x9F outside a character are shown as
// \xNN; characters whose later bytes fall in that range ("数" is E6 95 B0)
// stay as they are.
TEST_F(ToolTest, C1ControlsAreShownEscaped) {
  const std::string name =
      "nodir/\xC2\x9B"
      "2J\x9B"
      "2J\x85\xE6\x95\xB0\xC3\xA9.dat";
  PutPackage(PackageWriter(kVersion).Add(name, Bytes("x")).Build());
  const ToolRun apply = Run({"apply", PackagePath(), GameDir()});
  EXPECT_EQ(apply.exitCode, 1);
  const std::string shown = GameDir() + "nodir/\\xC2\\x9B2J\\x9B2J\\x85\xE6\x95\xB0\xC3\xA9.dat";
  EXPECT_EQ(apply.err, "增添文件[" + shown +
                           "]失败!\n请确认更新时游戏不在运行。\n"
                           "velmora-patch: " +
                           shown + ": No such file or directory\n");
}

// A Name of 400 KB makes neither a box taller than the screen nor a
// terminal message of as many bytes: both show its beginning and its end.
TEST_F(ToolTest, AVeryLongNameIsShortenedInTheMiddle) {
  const std::string name = "nodir/" + std::string(200000, 'a') + std::string(200000, 'z') + ".dat";
  PutPackage(PackageWriter(kVersion).Add(name, Bytes("x")).Build());
  const ToolRun apply = Run({"apply", PackagePath(), GameDir()});
  EXPECT_EQ(apply.exitCode, 1);
  EXPECT_LT(apply.err.size(), 3000u);
  const std::string head = "增添文件[" + GameDir() + "nodir/aaa";
  EXPECT_EQ(apply.err.substr(0, head.size()), head);
  EXPECT_NE(apply.err.find("aaa\xE2\x80\xA6zzz"), std::string::npos) << apply.err;
  EXPECT_NE(apply.err.find("zzz.dat]失败!\n请确认更新时游戏不在运行。\nvelmora-patch: " +
                           GameDir() + "nodir/aaa"),
            std::string::npos);
}

// A '\' in the game folder's own name on POSIX is part of it: "we\ird"
// beside "we/ird" gets the files, and "we/ird" is left alone.
TEST_F(ToolTest, BackslashInTheGameFolderNameIsNoSeparator) {
  std::filesystem::create_directories(Root() / "we/ird");
  std::filesystem::create_directory(Root() / "we\\ird");
  PutPackage(PackageWriter(kVersion).Add("a.dat", Bytes("new")).Build());
  for (const std::string& gameDir :
       {(Root() / "we\\ird").string(), (Root() / "we\\ird/").string()}) {
    SCOPED_TRACE(gameDir);
    const ToolRun result = Run({"apply", PackagePath(), gameDir});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(ReadBytes(Root() / "we\\ird/a.dat"), "new");
    EXPECT_FALSE(std::filesystem::exists(Root() / "we/ird/a.dat"));
  }
}

TEST_F(ToolTest, UsageErrorsExitWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"apply"},
      {"apply", PackagePath()},
      {"apply", PackagePath(), GameDir(), "extra"},
      {"apply", (Packages() / "plain.bin").string(), GameDir()},
      {"apply", PackagePath(), GameDir(), "--expect"},
      {"apply", PackagePath(), GameDir(), "--expect", "1.2"},
      {"apply", PackagePath(), GameDir(), "--expect", "1.2.65536"},
      {"apply", PackagePath(), GameDir(), "--expect", "1.2.6", "--expect", "1.2.6"},
      {"apply", PackagePath(), GameDir(), "--force"},
      {"apply", PackagePath(), GameDir(), "--threads"},
      {"apply", PackagePath(), GameDir(), "--threads", "0"},
      {"apply", PackagePath(), GameDir(), "--threads", "17"},
      {"apply", PackagePath(), GameDir(), "--threads=four"},
      {"apply", PackagePath(), GameDir(), "--threads", "2", "--threads", "2"},
      {"apply", PackageDir(), GameDir()},
      {"inspect"},
      {"inspect", PackagePath(), "extra"},
  };
  PutPackage(PackageWriter(kVersion).Build());
  for (const auto& args : cases) {
    SCOPED_TRACE(args.size() > 1 ? args[1] : args[0]);
    const ToolRun result = Run(args);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.err.find("usage:"), std::string::npos) << result.err;
  }
  EXPECT_TRUE(Snapshot(Game()).empty());
}

TEST_F(ToolTest, InspectPrintsHeaderAndSections) {
  PutPackage(PackageWriter(kVersion)
                 .Lzo1x()
                 .Modify("data/m.dat", 4096, {{1, Bytes("ab")}})
                 .Add("data/a.map", Bytes("map"))
                 .Build());
  const ToolRun result = Run({"inspect", PackagePath()});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            "package: patch1.2.6.vlmr\n"
            "compression: lzo1x\n"
            "version: 1.2.6\n"
            "uncompressed size: 71\n"
            "signature: unsigned\n"
            "MODI data/m.dat data 10 final 4096\n"
            "ADDF data/a.map data 3\n");
  EXPECT_TRUE(Snapshot(Game()).empty());
}

TEST_F(ToolTest, InspectOfABrokenPackageShowsTheApplierMessage) {
  PutPackage(PackageWriter(kVersion).Add("a.dat", {}).Raw(Bytes("junk")).Build());
  const ToolRun result = Run({"inspect", PackagePath()});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err, "patch1.2.6.vlmr含有不合法的数据节!\n");
  EXPECT_NE(result.out.find("ADDF a.dat data 0\n"), std::string::npos);

  // A publisher learns why the file cannot be opened, and is not asked to
  // quit the game.
  const ToolRun missing = Run({"inspect", (Packages() / "none.vlmr").string()});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.err, "velmora-patch: " + (Packages() / "none.vlmr").string() +
                             ": cannot open: No such file or directory\n");
}

}  // namespace
}  // namespace velmora::test
