// Format 2 through velmora-patch, as publishers and players run it: diff
// --delta and create's delta entries, inspect, sign and verify, a keyed
// build, the space check on a small disk, a run killed at any moment and
// run again, and the memory bound of applying a body larger than it.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "applier_fixture.h"
#include "patch/key_text.h"
#include "patch/package2_writer.h"
#include "support/full_filesystem_posix.h"
#include "support/tool_run_posix.h"
#include "zip_fixture.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using package::DeltaOp;

// Content that a rebuilt program resembles: every byte of old moved a
// little, a few changed, some new.
ByteVector Pseudo(std::size_t size, std::uint32_t seed) {
  ByteVector bytes(size);
  std::uint32_t x = seed;
  for (std::uint8_t& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return bytes;
}

ByteVector Rebuilt(const ByteVector& old) {
  ByteVector bytes(old.begin() + 17, old.end());
  for (std::size_t i = 0; i < bytes.size(); i += 4096) bytes[i] ^= 0x5A;
  const ByteVector extra = Pseudo(3000, 99);
  bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2), extra.begin(),
               extra.end());
  return bytes;
}

// The secret key of tests/keys/test-publisher.secret.
SecretKey TestPublisherKey() {
  std::string problem;
  const std::optional<std::array<std::uint8_t, 32>> seed = ParseKeyText(
      ReadBytes(std::filesystem::path(VELMORA_TEST_KEYS_DIR) / "test-publisher.secret"),
      KeyKind::kSecret, &problem);
  EXPECT_TRUE(seed) << problem;
  return SecretKey::FromSeed(seed.value_or(std::array<std::uint8_t, 32>{}));
}

class Package2ToolTest : public ApplierTest {
 protected:
  ToolRun Run(const std::vector<std::string>& args, const char* program = VELMORA_PATCH_BINARY) {
    return RunProgram(program, args, Root());
  }
  std::string PackagePath() const { return (Packages() / kName).string(); }
  fs::path Old() const { return Root() / "old"; }
  fs::path New() const { return Root() / "new"; }

  // Two trees, and the game folder at the old one.
  void MakeTrees() {
    const ByteVector program = Pseudo(400000, 1);
    for (const fs::path& root : {Old(), New()}) {
      fs::create_directories(root / "bin");
      fs::create_directories(root / "var/kiv");
      WriteBytes(root / "same.dat", Bytes("same"));
    }
    WriteBytes(Old() / "bin/game.exe", program);
    WriteBytes(New() / "bin/game.exe", Rebuilt(program));
    WriteBytes(Old() / "var/kiv/update.ini", Bytes("[Setting]\r\nVersion=1.2.5\r\n"));
    WriteBytes(New() / "var/kiv/update.ini", Bytes("[Setting]\r\nVersion=1.2.6\r\n"));
    fs::create_directories(New() / "bin/maps");
    WriteBytes(New() / "bin/maps/new.map", Bytes("a new map"));
    fs::remove_all(Game());
    fs::copy(Old(), Game(), fs::copy_options::recursive);
  }

  void ExpectGameIsNew() {
    for (const char* name :
         {"bin/game.exe", "bin/maps/new.map", "var/kiv/update.ini", "same.dat"}) {
      EXPECT_TRUE(GameFile(name) == ReadBytes(New() / name)) << name;
    }
    for (const auto& entry : fs::recursive_directory_iterator(Game())) {
      EXPECT_EQ(entry.path().string().find(".vlmr-new"), std::string::npos) << entry.path();
    }
  }
};

TEST_F(Package2ToolTest, DiffDeltaInspectApplyAndApplyAgain) {
  MakeTrees();
  const ToolRun diff =
      Run({"diff", Old().string(), New().string(), PackagePath(), "--version", "1.2.6", "--delta"});
  ASSERT_EQ(diff.exitCode, 0) << diff.err;
  EXPECT_NE(diff.out.find("delta   bin/game.exe (copied "), std::string::npos) << diff.out;
  EXPECT_NE(diff.out.find("add     bin/maps/new.map (9 bytes)"), std::string::npos);
  EXPECT_NE(diff.out.find("format 2, 3 sections, 1 identical file left out"), std::string::npos);
  // The settings file's section is the last.
  EXPECT_GT(diff.out.find("var/kiv/update.ini"), diff.out.find("bin/maps/new.map"));
  // Most of the rebuilt program comes from the installed one.
  EXPECT_LT(fs::file_size(PackagePath()), 40000u);

  const ToolRun inspect = Run({"inspect", PackagePath()});
  EXPECT_EQ(inspect.exitCode, 0) << inspect.err;
  EXPECT_NE(inspect.out.find("format: 2\n"), std::string::npos) << inspect.out;
  EXPECT_NE(inspect.out.find("FILE bin/maps/new.map size 9\n"), std::string::npos);
  EXPECT_NE(inspect.out.find("DLTA bin/game.exe old 400000 new 402983: copied "),
            std::string::npos);
  EXPECT_NE(inspect.out.find("total: copied "), std::string::npos);

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const ToolRun apply = Run({"apply", PackagePath(), GameDir()});
    EXPECT_EQ(apply.exitCode, 0) << apply.err;
    EXPECT_EQ(apply.err, "");
    ExpectGameIsNew();
  }
}

TEST_F(Package2ToolTest, ArchivesAreMatchedInflatedAndPlainWritesWhatTheFirstUpdatersRead) {
  MakeTrees();
  const DeflateParameters level6{6, 8, 15, 0};
  WriteBytes(Old() / "bin/pack.zip",
             Zip({{"a.txt", Lines(3000, 1), level6}, {"b.txt", Lines(900, 0), level6}}));
  WriteBytes(New() / "bin/pack.zip",
             Zip({{"a.txt", Lines(3000, 2), level6}, {"b.txt", Lines(900, 0), level6}}));
  fs::copy_file(Old() / "bin/pack.zip", Game() / "bin/pack.zip");
  const ToolRun diff =
      Run({"diff", Old().string(), New().string(), PackagePath(), "--version", "1.2.6", "--delta"});
  ASSERT_EQ(diff.exitCode, 0) << diff.err;
  EXPECT_NE(diff.out.find("archive bin/pack.zip (1 stream inflated; copied "), std::string::npos)
      << diff.out;
  EXPECT_NE(diff.out.find("body    "), std::string::npos) << diff.out;
  const ToolRun inspect = Run({"inspect", PackagePath()});
  EXPECT_NE(inspect.out.find("XDLT bin/pack.zip old "), std::string::npos) << inspect.out;
  const ToolRun apply = Run({"apply", PackagePath(), GameDir()});
  EXPECT_EQ(apply.exitCode, 0) << apply.err;
  EXPECT_TRUE(GameFile("bin/pack.zip") == ReadBytes(New() / "bin/pack.zip"));
  ExpectGameIsNew();

  const ToolRun plain = Run({"diff", Old().string(), New().string(), PackagePath(), "--version",
                             "1.2.6", "--delta", "--plain"});
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  EXPECT_EQ(plain.out.find("body    "), std::string::npos) << plain.out;
  const ToolRun plainInspect = Run({"inspect", PackagePath()});
  EXPECT_NE(plainInspect.out.find("compression: zstd\n"), std::string::npos);
  EXPECT_NE(plainInspect.out.find("DLTA bin/pack.zip old "), std::string::npos);
  EXPECT_EQ(plainInspect.out.find("XDLT"), std::string::npos);
  EXPECT_EQ(
      Run({"diff", Old().string(), New().string(), PackagePath(), "--version", "1.2.6", "--plain"})
          .exitCode,
      2);
}

// The compressors of a body no larger than the largest file stay within 8
// times that file: a zstd level one worker of which would take more (and
// more than the first choice's) is left out, and the body line says why.
TEST_F(Package2ToolTest, TheCompressorsOfASmallPackageStayWithinItsLargestFile) {
  MakeTrees();
  fs::remove(New() / "bin/game.exe");
  fs::remove(Old() / "bin/game.exe");
  fs::remove(Game() / "bin/game.exe");
  WriteBytes(New() / "bin/maps/plain.map", Bytes(std::string(8 << 20, 'm')));
  const ToolRun diff = Run({"diff", Old().string(), New().string(), PackagePath(), "--delta"});
  ASSERT_EQ(diff.exitCode, 0) << diff.err;
  EXPECT_NE(diff.out.find("body    zstd -19 (zstd -19 "), std::string::npos) << diff.out;
  EXPECT_NE(diff.out.find(" bytes, zstd --ultra -22 not tried within 8 times the largest file, "
                          "xz -9 "),
            std::string::npos)
      << diff.out;
  const ToolRun apply = Run({"apply", PackagePath(), GameDir()});
  EXPECT_EQ(apply.exitCode, 0) << apply.err;
  EXPECT_TRUE(GameFile("bin/maps/plain.map") == ReadBytes(New() / "bin/maps/plain.map"));
}

// xz decodes several times more slowly than zstd: it is kept only where it
// saves at least 3 % of the smaller zstd body, and the body line says why.
// Counters that step by 37 give xz's coder far more to gain than zstd's;
// random hex digits give zstd the edge; a mix of both leaves xz a little
// smaller, but not by enough.
TEST_F(Package2ToolTest, XzIsKeptOnlyWhereItSavesEnoughForItsSlowerDecoding) {
  std::mt19937 random(7);
  const auto counters = [&](std::size_t count) {
    ByteVector bytes;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t value = i * 37 + static_cast<std::uint32_t>(random() % 16);
      for (int shift = 0; shift < 32; shift += 8) bytes.push_back((value >> shift) & 0xFF);
    }
    return bytes;
  };
  const auto hex = [&](std::size_t count) {
    ByteVector bytes(count);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>("0123456789abcdef"[random() % 16]);
    return bytes;
  };
  ByteVector mixed = hex(400000);
  const ByteVector some = counters(30000);
  mixed.insert(mixed.end(), some.begin(), some.end());
  struct Case {
    const char* what;
    ByteVector bytes;
    const char* chosen;
    const char* why;
  };
  const Case cases[] = {
      {"counters", counters(100000), "body    xz -9 (",
       "% smaller, over the 3 % that pays for its slower decoding)\n"},
      {"mixed", mixed, "body    zstd ", "; xz -9 only "},
      {"hex digits", hex(400000), "body    zstd ", nullptr},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    MakeTrees();
    // The body is then almost all this one new file.
    for (const fs::path& root : {Old(), New(), Game()}) fs::remove(root / "bin/game.exe");
    WriteBytes(New() / "bin/maps/data.bin", test.bytes);
    const ToolRun diff = Run(
        {"diff", Old().string(), New().string(), PackagePath(), "--version", "1.2.6", "--delta"});
    ASSERT_EQ(diff.exitCode, 0) << diff.err;
    EXPECT_NE(diff.out.find(test.chosen), std::string::npos) << diff.out;
    if (test.why) {
      EXPECT_NE(diff.out.find(test.why), std::string::npos) << diff.out;
    } else {
      EXPECT_EQ(diff.out.find("; xz -9"), std::string::npos) << diff.out;
    }
    if (std::string_view(test.what) == "mixed") {
      EXPECT_NE(diff.out.find("% smaller, under the 3 % that pays for its slower decoding)\n"),
                std::string::npos)
          << diff.out;
    }
    const ToolRun apply = Run({"apply", PackagePath(), GameDir()});
    EXPECT_EQ(apply.exitCode, 0) << apply.err;
    EXPECT_TRUE(Bytes(GameFile("bin/maps/data.bin")) == test.bytes);
  }
}

// A --memory too small for the old program's whole suffix array matches
// it in windows, says so, and gives a package that the writer's own check
// of every script accepted and that applies to the new bytes.
TEST_F(Package2ToolTest, ASmallMemoryMatchesInWindowsOfTheOldFile) {
  MakeTrees();
  // A body large enough that the ultra level's tables, which follow its
  // size, outgrow the bound; it compresses to almost nothing.
  WriteBytes(New() / "bin/maps/plain.map", Bytes(std::string(300000, 'm')));
  const ToolRun diff = Run({"diff", Old().string(), New().string(), PackagePath(), "--version",
                            "1.2.6", "--delta", "--memory", "1M"});
  ASSERT_EQ(diff.exitCode, 0) << diff.err;
  EXPECT_NE(diff.out.find("windows bin/game.exe (the old file matched in windows of 262144 "
                          "bytes, within --memory 1048576 bytes)\n"
                          "delta   bin/game.exe (copied "),
            std::string::npos)
      << diff.out;
  // The compressors too: a zstd level one worker of which would exceed
  // the bound is left out.
  EXPECT_NE(diff.out.find("zstd --ultra -22 not tried within --memory, xz -9 "), std::string::npos)
      << diff.out;
  // Still mostly taken from the old program.
  EXPECT_LT(fs::file_size(PackagePath()), 40000u);
  const ToolRun apply = Run({"apply", PackagePath(), GameDir()});
  EXPECT_EQ(apply.exitCode, 0) << apply.err;
  ExpectGameIsNew();
  // Enough memory: no windows.
  const ToolRun whole = Run({"diff", Old().string(), New().string(), PackagePath(), "--version",
                             "1.2.6", "--delta", "--memory", "1g"});
  ASSERT_EQ(whole.exitCode, 0) << whole.err;
  EXPECT_EQ(whole.out.find("windows "), std::string::npos) << whole.out;

  for (const auto& [memory, delta, problem] :
       std::vector<std::tuple<std::string, bool, std::string>>{
           {"0", true, "diff: --memory needs a SIZE such as 512M or 8G, not '0'"},
           {"12X", true, "diff: --memory needs a SIZE such as 512M or 8G, not '12X'"},
           {"M", true, "diff: --memory needs a SIZE such as 512M or 8G, not 'M'"},
           {"99999999999999999", true,
            "diff: --memory needs a SIZE such as 512M or 8G, not '99999999999999999'"},
           {"1G", false, "diff: --memory is for a --delta package"}}) {
    std::vector<std::string> args = {"diff",      Old().string(), New().string(), PackagePath(),
                                     "--version", "1.2.6",        "--memory",     memory};
    if (delta) args.push_back("--delta");
    const ToolRun refused = Run(args);
    EXPECT_EQ(refused.exitCode, 2) << memory;
    EXPECT_NE(refused.err.find(problem), std::string::npos) << refused.err;
  }
}

// A file of the same size that changed in a few places is its changed
// runs, without a sort; one of the same size that changed all over is
// matched as any other. Both rebuild their new content.
TEST_F(Package2ToolTest, AChangeInPlaceIsItsRunsAndAWholeChangeOfTheSameSizeIsMatched) {
  MakeTrees();
  const ByteVector pack = Pseudo(2 << 20, 3);
  ByteVector patched = pack;
  for (const std::size_t at : {std::size_t{1000}, std::size_t{1001}, pack.size() - 1})
    patched[at] ^= 0x21;
  const ByteVector other = Pseudo(pack.size(), 4);
  ByteVector redone(other.begin(), other.begin() + (1 << 20));
  redone.insert(redone.end(), other.begin(), other.begin() + (1 << 20));
  WriteBytes(Old() / "patched.pak", pack);
  WriteBytes(New() / "patched.pak", patched);
  WriteBytes(Old() / "redone.pak", other);
  WriteBytes(New() / "redone.pak", redone);
  fs::copy(Old() / "patched.pak", Game() / "patched.pak");
  fs::copy(Old() / "redone.pak", Game() / "redone.pak");
  const ToolRun diff =
      Run({"diff", Old().string(), New().string(), PackagePath(), "--version", "1.2.6", "--delta"});
  ASSERT_EQ(diff.exitCode, 0) << diff.err;
  EXPECT_NE(diff.out.find("delta   patched.pak (copied 2097149, added 0, literal 3 bytes)\n"),
            std::string::npos)
      << diff.out;
  EXPECT_NE(diff.out.find("delta   redone.pak (copied 2097152, added 0, literal 0 bytes)\n"),
            std::string::npos)
      << diff.out;
  const ToolRun apply = Run({"apply", PackagePath(), GameDir()});
  ASSERT_EQ(apply.exitCode, 0) << apply.err;
  ExpectGameIsNew();
  for (const char* name : {"patched.pak", "redone.pak"})
    EXPECT_TRUE(GameFile(name) == ReadBytes(New() / name)) << name;
}

TEST_F(Package2ToolTest, AnOutputFolderThatCannotTakeThePackageStopsDiffBeforeItsWork) {
  MakeTrees();
  const std::string out = (Root() / "missing" / kName).string();
  for (const bool delta : {false, true}) {
    std::vector<std::string> args = {"diff", Old().string(), New().string(),
                                     out,    "--version",    "1.2.6"};
    if (delta) args.push_back("--delta");
    const ToolRun diff = Run(args);
    EXPECT_EQ(diff.exitCode, 1);
    EXPECT_EQ(diff.out, "");
    EXPECT_NE(diff.err.find(": No such file or directory"), std::string::npos) << diff.err;
  }
}

// The temporary files a bounded diff leaves in a folder: none, however it
// ended.
std::vector<std::string> SpillFiles(const fs::path& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(".velmora-spill-", 0) == 0) names.push_back(name);
  }
  return names;
}

// A file far larger than --memory allows an array of is matched in
// windows and still rebuilt exactly, with its sections and the
// compressed bodies in a temporary file next to the package that leaves
// nothing behind; create takes the same bound. On a disk too small for
// it, the system's reason, no package and no temporary file.
TEST_F(Package2ToolTest, ABoundedDiffOfAFileLargerThanItsMemoryRebuildsIt) {
  // 9 MiB of old content, rebuilt, with a part of its end moved to the
  // front: more than a window away from where it was.
  const ByteVector old = Pseudo(9 << 20, 5);
  ByteVector rebuilt = Rebuilt(old);
  rebuilt.insert(rebuilt.begin(), old.end() - (1 << 20), old.end());
  // New content that matches nothing: a FILE section larger than what the
  // bound lets stay in memory.
  const ByteVector added = Pseudo(3 << 20, 77);
  for (const fs::path& root : {Old(), New()}) fs::create_directories(root / "var/kiv");
  WriteBytes(Old() / "big.dat", old);
  WriteBytes(New() / "big.dat", rebuilt);
  WriteBytes(New() / "added.dat", added);
  WriteBytes(Old() / "var/kiv/update.ini", Bytes("[Setting]\r\nVersion=1.2.5\r\n"));
  WriteBytes(New() / "var/kiv/update.ini", Bytes("[Setting]\r\nVersion=1.2.6\r\n"));
  const ToolRun diff =
      Run({"diff", Old().string(), New().string(), PackagePath(), "--delta", "--memory", "40M"});
  ASSERT_EQ(diff.exitCode, 0) << diff.err;
  EXPECT_NE(diff.out.find("windows big.dat (the old file matched in windows of "),
            std::string::npos)
      << diff.out;
  EXPECT_NE(diff.out.find("plain   big.dat (not read as a program or an archive: its forms "
                          "would not fit within --memory 41943040 bytes)\n"),
            std::string::npos)
      << diff.out;
  // The moved part was found again: far less than the new bytes.
  EXPECT_LT(fs::file_size(PackagePath()), (3u << 20) + (1u << 20));
  EXPECT_EQ(SpillFiles(Packages()), std::vector<std::string>{});
  const fs::path game = Root() / "bounded-game";
  fs::copy(Old(), game, fs::copy_options::recursive);
  const ToolRun apply = Run({"apply", PackagePath(), game.string()});
  ASSERT_EQ(apply.exitCode, 0) << apply.err;
  EXPECT_TRUE(ReadBytes(game / "big.dat") == ReadBytes(New() / "big.dat"));
  EXPECT_TRUE(ReadBytes(game / "added.dat") == ReadBytes(New() / "added.dat"));

  const ToolRun create =
      Run({"create", PackagePath(), "--memory", "40M", "delta",
           "big.dat=" + (Old() / "big.dat").string() + "," + (New() / "big.dat").string(), "add",
           "added.dat=" + (New() / "added.dat").string(), "add",
           "var/kiv/update.ini=" + (New() / "var/kiv/update.ini").string()});
  ASSERT_EQ(create.exitCode, 0) << create.err;
  EXPECT_NE(create.out.find("windows big.dat ("), std::string::npos) << create.out;
  EXPECT_EQ(SpillFiles(Packages()), std::vector<std::string>{});
  for (const auto& [args, problem] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--memory", "1X", "delta",
             "a=" + (Old() / "big.dat").string() + "," + (New() / "big.dat").string()},
            "create: --memory needs a SIZE such as 512M or 8G, not '1X'"},
           {{"--memory", "1G", "add",
             "var/kiv/update.ini=" + (New() / "var/kiv/update.ini").string()},
            "create: --memory is for a package with delta entries"}}) {
    std::vector<std::string> line = {"create", PackagePath()};
    line.insert(line.end(), args.begin(), args.end());
    const ToolRun refused = Run(line);
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_NE(refused.err.find(problem), std::string::npos) << refused.err;
  }

  FullFilesystem disk("2m");
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a small file system here";
  const fs::path out = disk.Path() / kName;
  const ToolRun full =
      Run({"diff", Old().string(), New().string(), out.string(), "--delta", "--memory", "40M"});
  EXPECT_EQ(full.exitCode, 1);
  EXPECT_NE(full.err.find("cannot write the temporary file '" + disk.Path().string() +
                          "/.velmora-spill-"),
            std::string::npos)
      << full.err;
  EXPECT_NE(full.err.find(": No space left on device\n"), std::string::npos) << full.err;
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(SpillFiles(disk.Path()), std::vector<std::string>{});
}

TEST_F(Package2ToolTest, CreateWithDeltaEntriesAndTheUpdateCommand) {
  MakeTrees();
  const ToolRun create = Run({"create", PackagePath(), "--version", "1.2.6", "delta",
                              "bin/game.exe=" + (Old() / "bin/game.exe").string() + "," +
                                  (New() / "bin/game.exe").string(),
                              "delta",
                              "var/kiv/update.ini=" + (Old() / "var/kiv/update.ini").string() +
                                  "," + (New() / "var/kiv/update.ini").string(),
                              "add", "bin/maps/new.map=" + (New() / "bin/maps/new.map").string()});
  ASSERT_EQ(create.exitCode, 0) << create.err;
  const ToolRun mixed =
      Run({"create", PackagePath(), "--version", "1.2.6", "modify",
           "a=" + (Old() / "same.dat").string() + "," + (New() / "same.dat").string(), "delta",
           "b=" + (Old() / "same.dat").string() + "," + (New() / "same.dat").string()});
  EXPECT_EQ(mixed.exitCode, 2);
  const ToolRun lzo = Run({"diff", Old().string(), New().string(), PackagePath(), "--version",
                           "1.2.6", "--delta", "--lzo"});
  EXPECT_EQ(lzo.exitCode, 2);
  EXPECT_NE(lzo.err.find("--lzo and --bzip2 are for the in-place format"), std::string::npos);
  // The window's update run: the packages of var/kiv/ from the settings file's version on.
  fs::copy_file(PackagePath(), Game() / "var/kiv" / kName);
  const ToolRun update = Run({"update", Game().string()});
  EXPECT_EQ(update.exitCode, 0) << update.err;
  EXPECT_EQ(update.out, "1.2.6\n");
  fs::remove(Game() / "var/kiv" / kName);
  ExpectGameIsNew();
}

TEST_F(Package2ToolTest, SignVerifyAndAKeyedBuild) {
  MakeTrees();
  const std::string keys = VELMORA_TEST_KEYS_DIR;
  ASSERT_EQ(
      Run({"diff", Old().string(), New().string(), PackagePath(), "--version", "1.2.6", "--delta"})
          .exitCode,
      0);
  const ToolRun unsignedVerify =
      Run({"verify", PackagePath(), "--public-key", keys + "/test-publisher.pub"});
  EXPECT_EQ(unsignedVerify.exitCode, 1);
  // The verdict, good or bad, is verify's result.
  EXPECT_NE(unsignedVerify.out.find(": unsigned"), std::string::npos) << unsignedVerify.out;
  const ToolRun refused = Run({"apply", PackagePath(), GameDir()}, VELMORA_KEYED_PATCH_BINARY);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("没有有效的发行者签名!"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find(PackagePath() + ": unsigned\n"), std::string::npos) << refused.err;
  EXPECT_EQ(GameFile("var/kiv/update.ini"), "[Setting]\r\nVersion=1.2.5\r\n");

  ASSERT_EQ(Run({"sign", PackagePath(), "--key", keys + "/test-publisher.secret"}).exitCode, 0);
  const ToolRun verify =
      Run({"verify", PackagePath(), "--public-key", keys + "/test-publisher.pub"});
  EXPECT_EQ(verify.exitCode, 0) << verify.err;
  EXPECT_NE(verify.out.find(": valid signature by key "), std::string::npos);
  const ToolRun other = Run({"verify", PackagePath(), "--public-key", keys + "/test-other.pub"});
  EXPECT_EQ(other.exitCode, 1);
  const ToolRun applied = Run({"apply", PackagePath(), GameDir()}, VELMORA_KEYED_PATCH_BINARY);
  EXPECT_EQ(applied.exitCode, 0) << applied.err;
  ExpectGameIsNew();
}

// A dry run of a format-2 package goes as far as the installed files'
// hashes and the space check, lists what it would write and writes
// nothing; a validly signed package under another version's name is no
// success for verify, as in format 1.
TEST_F(Package2ToolTest, DryRunListsTheWritesAndVerifyHoldsTheNameAgainstTheHeader) {
  MakeTrees();
  const std::string keys = VELMORA_TEST_KEYS_DIR;
  ASSERT_EQ(Run({"diff", Old().string(), New().string(), PackagePath(), "--version", "1.2.6",
                 "--delta", "--sign", keys + "/test-publisher.secret"})
                .exitCode,
            0);
  const ToolRun dry = Run({"apply", PackagePath(), GameDir(), "--dry-run"});
  EXPECT_EQ(dry.exitCode, 0) << dry.err;
  EXPECT_NE(dry.out.find(": would modify bin/game.exe (to "), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find(": would add bin/maps/new.map (9 bytes)"), std::string::npos) << dry.out;
  EXPECT_EQ(dry.err, "velmora-patch: dry run: nothing was written\n");
  EXPECT_EQ(GameFile("var/kiv/update.ini"), "[Setting]\r\nVersion=1.2.5\r\n");
  EXPECT_FALSE(fs::exists(Game() / "bin/maps/new.map"));

  // A game that is not at the old version fails the dry run as it would the apply.
  WriteBytes(Game() / "bin/game.exe", Bytes("something else"));
  const ToolRun wrong = Run({"apply", PackagePath(), GameDir(), "--dry-run"});
  EXPECT_EQ(wrong.exitCode, 1);
  EXPECT_NE(
      wrong.err.find("文件[" + GameDir() + "bin/game.exe]不是更新前的版本!\n请先修复游戏文件。\n"),
      std::string::npos)
      << wrong.err;

  const fs::path renamed = Packages() / "patch1.2.7.vlmr";
  fs::copy_file(PackagePath(), renamed);
  const ToolRun verify =
      Run({"verify", renamed.string(), "--public-key", keys + "/test-publisher.pub"});
  EXPECT_EQ(verify.exitCode, 1);
  EXPECT_NE(verify.out.find(", but every updater refuses the package: its header says version "
                            "1.2.6, its file name 1.2.7"),
            std::string::npos)
      << verify.out;
}

// The dry run of an update over two consecutive packages of one file plans
// the second against what the first writes, as the update applies both.
TEST_F(Package2ToolTest, AnUpdatesDryRunOverConsecutivePackagesOfOneFileAgreesWithTheRun) {
  MakeTrees();
  const ByteVector program = Bytes(ReadBytes(New() / "bin/game.exe"));
  const ByteVector next = Rebuilt(program);
  const std::string settings126 = "[Setting]\r\nVersion=1.2.6\r\n";
  const std::string settings127 = "[Setting]\r\nVersion=1.2.7\r\n";
  ASSERT_EQ(Run({"diff", Old().string(), New().string(),
                 (Game() / "var/kiv/patch1.2.6.vlmr").string(), "--version", "1.2.6", "--delta"})
                .exitCode,
            0);
  WriteBytes(Game() / "var/kiv/patch1.2.7.vlmr",
             Package2Writer(PackedVersion::FromParts(1, 2, 7))
                 .Delta("bin/game.exe", program, next, LiteralScript(next))
                 .Delta("var/kiv/update.ini", Bytes(settings126), Bytes(settings127),
                        LiteralScript(Bytes(settings127)))
                 .Build());
  const ToolRun dry = Run({"update", Game().string(), "--dry-run"});
  EXPECT_EQ(dry.exitCode, 0) << dry.err;
  EXPECT_NE(dry.out.find("patch1.2.7.vlmr: would modify bin/game.exe"), std::string::npos)
      << dry.out;
  EXPECT_EQ(GameFile("var/kiv/update.ini"), "[Setting]\r\nVersion=1.2.5\r\n");
  const ToolRun update = Run({"update", Game().string()});
  EXPECT_EQ(update.exitCode, 0) << update.err;
  EXPECT_EQ(GameFile("bin/game.exe"), std::string(next.begin(), next.end()));
  EXPECT_EQ(GameFile("var/kiv/update.ini"), settings127);
}

// What the updaters refuse, inspect, verify and sign refuse too: a package
// with two spellings of one file is listed as invalid, not called sound and
// not signed; create does not write one.
TEST_F(Package2ToolTest, TwoSpellingsOfOneFileAreRefusedByEveryCommand) {
  const std::string keys = VELMORA_TEST_KEYS_DIR;
  WriteBytes(PackagePath(), Package2Writer(kVersion)
                                .File("data/a.dat", Bytes("1"))
                                .File("data/./a.dat", Bytes("2"))
                                .Build());
  const ToolRun inspect = Run({"inspect", PackagePath()});
  EXPECT_EQ(inspect.exitCode, 1);
  EXPECT_NE(inspect.err.find("含有不合法的数据节!"), std::string::npos) << inspect.err;
  const ToolRun sign = Run({"sign", PackagePath(), "--key", keys + "/test-publisher.secret"});
  EXPECT_EQ(sign.exitCode, 1);
  EXPECT_NE(sign.err.find("every updater would refuse it: its body holds an invalid section"),
            std::string::npos)
      << sign.err;
  WriteBytes(PackagePath(), Package2Writer(kVersion)
                                .File("data/a.dat", Bytes("1"))
                                .File("data//a.dat", Bytes("2"))
                                .BuildSigned(TestPublisherKey()));
  const ToolRun verify =
      Run({"verify", PackagePath(), "--public-key", keys + "/test-publisher.pub"});
  EXPECT_EQ(verify.exitCode, 1);
  EXPECT_NE(verify.out.find("every updater refuses the package: its body holds an invalid section"),
            std::string::npos)
      << verify.out;

  // A format-2 package (one with a delta entry) writes a file once.
  WriteBytes(Root() / "one", Bytes("1"));
  WriteBytes(Root() / "two", Bytes("2"));
  const std::string oneTwo = (Root() / "one").string() + "," + (Root() / "two").string();
  const ToolRun create =
      Run({"create", (Packages() / "made.vlmr").string(), "--version", "1.2.6", "delta",
           "data/a.dat=" + oneTwo, "add", "data/./a.dat=" + (Root() / "one").string()});
  EXPECT_EQ(create.exitCode, 1);
  EXPECT_NE(create.err.find("name the same file"), std::string::npos) << create.err;
  EXPECT_FALSE(fs::exists(Packages() / "made.vlmr"));
  const ToolRun temporary = Run({"create", (Packages() / "made.vlmr").string(), "--version",
                                 "1.2.6", "delta", "a.dat.vlmr-new.=" + oneTwo});
  EXPECT_EQ(temporary.exitCode, 1);
}

// The dry run opens a format-1 MODI target as the applier does: a link that
// leads out of the game folder fails both.
TEST_F(Package2ToolTest, TheDryRunRefusesAPatchThroughALinkLeadingOutAsTheRunDoes) {
  fs::create_directories(Game() / "data");
  WriteBytes(Root() / "outside.dat", Bytes("0123456789"));
  fs::create_symlink(Root() / "outside.dat", Game() / "data/m.dat");
  WriteBytes(PackagePath(),
             PackageWriter(kVersion).Modify("data/m.dat", 4, {{1, Bytes("X")}}).Build());
  const ToolRun dry = Run({"apply", PackagePath(), GameDir(), "--dry-run"});
  EXPECT_EQ(dry.exitCode, 1);
  EXPECT_NE(dry.err.find("打开要更新的文件["), std::string::npos) << dry.err;
  const ToolRun run = Run({"apply", PackagePath(), GameDir()});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(dry.err, run.err);
  EXPECT_EQ(ReadBytes(Root() / "outside.dat"), "0123456789");
}

// The space check comes before the first temporary file: a disk without
// room for the new files fails with a text that says how much room the
// package needs, the system's reason, and nothing written.
TEST_F(Package2ToolTest, TooLittleSpaceFailsBeforeAnythingIsWritten) {
  FullFilesystem disk("1m");
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a small file system here";
  const fs::path game = disk.Path() / "game";
  fs::create_directory(game);
  WriteBytes(game / "a.dat", Bytes("old"));
  PutPackage(Package2Writer(kVersion)
                 .Delta("a.dat", Bytes("old"), Bytes("new"), LiteralScript(Bytes("new")))
                 .File("big.dat", ByteVector(2 << 20, 'x'))
                 .Build());
  const ToolRun result = Run({"apply", PackagePath(), game.string()});
  EXPECT_EQ(result.exitCode, 1);
  // 2 MiB and 3 bytes of new files, rounded up.
  EXPECT_EQ(result.err,
            "磁盘空间不足! 安装patch1.2.6.vlmr需要2.1 MB的可用空间。\n"
            "velmora-patch: " +
                game.string() + "/: No space left on device\n");
  EXPECT_EQ(ReadBytes(game / "a.dat"), "old");
  EXPECT_FALSE(fs::exists(game / "big.dat"));
  EXPECT_FALSE(fs::exists(game / "a.dat.vlmr-new"));
}

// Each failure gets the text of what failed: a file being changed in a
// read-only folder cannot have its new version written (nothing is
// added), and a new version that cannot take its file's place is a
// replacement that failed; the command line adds the system's reason.
TEST_F(Package2ToolTest, FailuresAreToldByWhatFailed) {
  {
    FullFilesystem disk("1m");
    if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a small file system here";
    const fs::path game = disk.Path() / "game";
    fs::create_directory(game);
    WriteBytes(game / "a.dat", Bytes("old"));
    ASSERT_TRUE(disk.MakeReadOnly());
    PutPackage(Package2Writer(kVersion)
                   .Delta("a.dat", Bytes("old"), Bytes("new"), LiteralScript(Bytes("new")))
                   .Build());
    const ToolRun result = Run({"apply", PackagePath(), game.string()});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "写入文件[" + game.string() +
                              "/a.dat]失败!\n请确认磁盘空间足够且游戏不在运行。\n"
                              "velmora-patch: " +
                              game.string() + "/a.dat: Read-only file system\n");
    EXPECT_EQ(ReadBytes(game / "a.dat"), "old");
  }
  const fs::path game = Game();
  fs::create_directories(game / "data" / "inside");
  PutPackage(Package2Writer(kVersion).File("data", Bytes("a file where a folder is")).Build());
  const ToolRun result = Run({"apply", PackagePath(), game.string()});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err.substr(0, result.err.find('\n', result.err.find('\n') + 1) + 1),
            "替换文件[" + game.string() + "/data]失败!\n请确认更新时游戏不在运行。\n");
  EXPECT_NE(result.err.find("velmora-patch: " + game.string() + "/data: "), std::string::npos)
      << result.err;
  EXPECT_TRUE(fs::is_directory(game / "data" / "inside"));
  EXPECT_FALSE(fs::exists(game / "data.vlmr-new"));
}

// Starts velmora-patch with args; its output is thrown away.
pid_t Start(const std::vector<std::string>& args) {
  return StartProgram(VELMORA_PATCH_BINARY, args);
}

void Wait(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// An update killed (SIGKILL, as by a power loss) at any moment and run
// again ends with every file new. In between, each file is its old or its
// new version, and the settings file is new only when all of them are.
TEST_F(Package2ToolTest, ARunKilledAtAnyMomentConvergesWhenRunAgain) {
  constexpr int kFiles = 6;
  std::vector<ByteVector> olds, news;
  Package2Writer writer(kVersion);
  fs::create_directories(Game() / "var/kiv");
  for (int i = 0; i < kFiles; ++i) {
    olds.push_back(Pseudo(3 << 20, static_cast<std::uint32_t>(i)));
    news.push_back(Rebuilt(olds.back()));
    const std::string name = "f" + std::to_string(i) + ".bin";
    package::DeltaScript script;
    // Literal only, so that building takes the applier a while.
    script = LiteralScript(news.back());
    writer.Delta(name, olds.back(), news.back(), script);
  }
  const ByteVector settingsOld = Bytes("[Setting]\r\nVersion=1.2.5\r\n");
  const ByteVector settingsNew = Bytes("[Setting]\r\nVersion=1.2.6\r\n");
  writer.Delta("var/kiv/update.ini", settingsOld, settingsNew, LiteralScript(settingsNew));
  PutPackage(writer.Build());

  for (const int delayMs : {0, 2, 5, 10, 20, 40, 60, 90, 130, 200}) {
    SCOPED_TRACE(delayMs);
    for (int i = 0; i < kFiles; ++i)
      WriteBytes(Game() / ("f" + std::to_string(i) + ".bin"), olds[i]);
    WriteBytes(Game() / "var/kiv/update.ini", settingsOld);
    const pid_t pid = Start({"apply", PackagePath(), GameDir()});
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    kill(pid, SIGKILL);
    Wait(pid);
    int fresh = 0;
    for (int i = 0; i < kFiles; ++i) {
      const std::string now = GameFile("f" + std::to_string(i) + ".bin");
      const bool isNew = now == AsText(news[i]);
      EXPECT_TRUE(isNew || now == AsText(olds[i])) << i;
      fresh += isNew ? 1 : 0;
    }
    if (GameFile("var/kiv/update.ini") == AsText(settingsNew)) {
      EXPECT_EQ(fresh, kFiles);
    }
    const ToolRun again = Run({"apply", PackagePath(), GameDir()});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    for (int i = 0; i < kFiles; ++i) {
      EXPECT_TRUE(GameFile("f" + std::to_string(i) + ".bin") == AsText(news[i])) << i;
    }
    EXPECT_EQ(GameFile("var/kiv/update.ini"), AsText(settingsNew));
    for (const auto& entry : fs::recursive_directory_iterator(Game())) {
      EXPECT_EQ(entry.path().string().find(".vlmr-new"), std::string::npos) << entry.path();
    }
  }
}

// A body larger than the memory bound is applied within it: the body is
// decoded as a stream, and a delta's old file read in pieces.
TEST_F(Package2ToolTest, ABodyLargerThanTheMemoryBoundIsAppliedWithinIt) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory is no part of the bound";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "AddressSanitizer's shadow memory is no part of the bound";
#endif
#endif
  constexpr long kBoundKiB = 256 * 1024;
  const std::size_t wholeSize = std::size_t{280} << 20;
  const std::size_t deltaSize = std::size_t{40} << 20;
  ByteVector oldBytes = Pseudo(deltaSize, 7);
  ByteVector newBytes = oldBytes;
  package::DeltaScript script;
  script.commands = {{DeltaOp::kAdd, 0, deltaSize}};
  script.addBytes.assign(deltaSize, 0);
  for (std::size_t i = 0; i < deltaSize; i += 3) {
    script.addBytes[i] = 1;
    ++newBytes[i];
  }
  WriteBytes(Game() / "delta.bin", oldBytes);
  Package2Options options;
  options.level = 3;
  {
    Package2Writer writer(kVersion, options);
    writer.Delta("delta.bin", oldBytes, newBytes, script)
        .File("whole.bin", ByteVector(wholeSize, 'w'));
    ASSERT_GT(writer.Body().size(), static_cast<std::size_t>(kBoundKiB) * 1024);
    PutPackage(writer.Build());
  }
  script = {};
  oldBytes = {};
  // The peak is measured by time(1), whose child is forked from a small
  // process: a child forked from this test would start with its memory.
  const fs::path peak = Root() / "peak";
  const ToolRun apply = RunProgram("/usr/bin/time",
                                   {"-f", "%M", "-o", peak.string(), VELMORA_PATCH_BINARY, "apply",
                                    PackagePath(), GameDir(), "--threads", "1"},
                                   Root());
  EXPECT_EQ(apply.exitCode, 0) << apply.err;
  const long peakKiB = std::stol(ReadBytes(peak));
  EXPECT_LT(peakKiB, kBoundKiB);
  EXPECT_EQ(fs::file_size(Game() / "whole.bin"), wholeSize);
  EXPECT_TRUE(GameFile("delta.bin") == AsText(newBytes));
}

}  // namespace
}  // namespace velmora::test

namespace velmora::test {
namespace {

// A package of as many sections and Name bytes as one may hold, each a
// delta of a file that is not there, and a body that fills the decoder's
// whole window, is checked whole and refused within the memory bound; one
// section or one Name byte more is refused by the reader as it comes to it.
TEST_F(Package2ToolTest, ThePackageOfTheMostSectionsIsRefusedWithinTheMemoryBound) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory is no part of the bound";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "AddressSanitizer's shadow memory is no part of the bound";
#endif
#endif
  constexpr long kBoundKiB = 256 * 1024;
  const ByteVector endBlock(4, 0);
  Package2Options options;
  options.level = 1;
  // Names of 63 bytes and their NUL: 2^18 of them fill the 16 MiB of Names.
  const auto name = [](std::uint32_t i) {
    std::string text = "data/" + std::to_string(i) + "/";
    text.resize(63, 'n');
    return text;
  };
  const auto build = [&](std::uint32_t sections, std::string_view last) {
    Package2Writer writer(kVersion, options);
    for (std::uint32_t i = 0; i + 1 < sections; ++i) {
      writer.DeltaRaw(name(i), 1, Hash2{}, 0, Hash2{}, endBlock);
    }
    if (!last.empty()) writer.DeltaRaw(last, 1, Hash2{}, 0, Hash2{}, endBlock);
    // A body past the decoder's window, which it then fills whole.
    writer.File("big.dat", ByteVector(std::size_t{150} << 20, 'b'));
    return writer.Build();
  };
  const auto peakOfApply = [&](std::string* err) {
    const fs::path peak = Root() / "peak";
    const ToolRun apply = RunProgram("/usr/bin/time",
                                     {"-f", "%M", "-o", peak.string(), VELMORA_PATCH_BINARY,
                                      "apply", PackagePath(), GameDir(), "--threads", "1"},
                                     Root());
    EXPECT_EQ(apply.exitCode, 1);
    *err = apply.err;
    // time(1) puts a line about the exit status before the peak.
    const std::string text = ReadBytes(peak);
    return std::stol(text.substr(text.find_last_of('\n', text.size() - 2) + 1));
  };
  std::string err;
  PutPackage(build(package2::kMaxSections, ""));
  const long peakKiB = peakOfApply(&err);
  EXPECT_NE(err.find("不是更新前的版本!"), std::string::npos) << err;
  EXPECT_LT(peakKiB, kBoundKiB);
  std::printf("peak of the largest package: %ld KiB\n", peakKiB);

  PutPackage(build(package2::kMaxSections, "x"));
  peakOfApply(&err);
  EXPECT_NE(err.find("含有不合法的数据节!"), std::string::npos) << err;
  // Fewer sections with long Names: the Name bytes run out first.
  Package2Writer longNames(kVersion, options);
  for (std::uint32_t i = 0; i < 4097; ++i) {
    std::string text = name(i);
    text.resize(package2::kMaxNameLength - 1, 'n');
    longNames.DeltaRaw(text, 1, Hash2{}, 0, Hash2{}, endBlock);
  }
  PutPackage(longNames.Build());
  peakOfApply(&err);
  EXPECT_NE(err.find("含有不合法的数据节!"), std::string::npos) << err;
}

}  // namespace
}  // namespace velmora::test
