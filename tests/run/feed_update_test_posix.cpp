// velmora-patch update with a release feed, run as a separate program on
// the demo game, against real web servers: nginx for a good server, the
// project's own for a bad one. A release folder is made with velmora-patch
// publish; the game starts at 1.2.5 with nothing in var/kiv/ but its
// settings file. Whatever fails, no game file changes and no part file is
// ever taken for a package.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "demo/demo_game.h"
#include "feed/feed.h"
#include "support/marker_fixture_posix.h"
#include "patch/package_writer.h"
#include "run/player_texts.h"
#include "support/full_filesystem_posix.h"
#include "support/scratch_folder.h"
#include "support/test_web.h"
#include "support/tool_run_posix.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

// Runs the update command as a child process against several kinds of web server and judges it by
// exit status, output and the files left in the game. SetUp writes the demo game, builds and signs
// two packages, and works out the game's content before and after both. A test then publishes them
// into a served folder, runs Update, and calls ExpectUpdated or ExpectUnchanged. Publish has to
// come before Update, and a test that updates the same game more than once clears what the earlier
// run left.
constexpr std::size_t kBigFileSize = 600 * 1024;

// The seed is fixed, so every call with the same size gives the same bytes.
std::string RandomBytes(std::size_t size) {
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

std::string KeyFile(const std::string& name) {
  return (fs::path(VELMORA_TEST_KEYS_DIR) / name).string();
}

// The game's files with their content, var/kiv/ left out but for the
// settings file.
std::map<std::string, std::string> GameFiles(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = fs::relative(entry.path(), dir).generic_string();
    // Here rfind with position 0 means "starts with". For example, var/kiv/feed.serial and a
    // downloaded package are left out, while var/kiv/update.ini stays in, so a changed version
    // shows up as a changed game.
    if (name.rfind("var/kiv/", 0) == 0 && name != "var/kiv/update.ini") continue;
    files[name] = ReadBytes(entry.path());
  }
  return files;
}

// What a run told the player: its standard error without the tool's own
// "velmora-patch: ..." lines (which say why a feed or a package was not
// taken).
std::string PlayerTexts(const std::string& err) {
  std::string texts;
  std::size_t at = 0;
  while (at < err.size()) {
    // The min covers a last line without a newline: find gives npos, end becomes the size, and at
    // then moves past it and ends the loop. Such a line still gets a newline in the result.
    const std::size_t end = std::min(err.find('\n', at), err.size());
    const std::string line = err.substr(at, end - at);
    if (line.rfind("velmora-patch: ", 0) != 0) texts += line + "\n";
    at = end + 1;
  }
  return texts;
}

class FeedUpdateTest : public PrivateMarkersTest {
 protected:
  void SetUp() override {
    // The base class sets up first, before the game is written or the tool is run.
    PrivateMarkersTest::SetUp();
    demo::WriteDemoGameFiles(m_game.Path());
    // Taken before a tool has touched the game; ExpectUnchanged compares against this map.
    m_before = GameFiles(m_game.Path());
    m_expected = demo::UpdatedDemoGameFiles();
    // The big file is not part of the demo's own update, so it is added to the expected files
    // here, and the package below takes its bytes from this same entry.
    m_expected["data/big.bin"] = RandomBytes(kBigFileSize);

    // patch1.2.6.vlmr carries a large file, so that a download takes many
    // pieces; LZO keeps its random bytes as they are.
    PackageWriter first(PackedVersion::FromParts(1, 2, 6));
    first.Lzo1x();
    demo::AddFilesOf126(first);
    const std::string& big = m_expected["data/big.bin"];
    first.Add("data/big.bin", {reinterpret_cast<const std::uint8_t*>(big.data()), big.size()});
    const std::string settings = demo::Settings("1.2.6");
    first.Add("var/kiv/update.ini",
              {reinterpret_cast<const std::uint8_t*>(settings.data()), settings.size()});
    const ByteVector firstBytes = first.Build();
    const ByteVector secondBytes = demo::DemoPackages()[1].bytes;
    // The order counts: m_packages[0] is 1.2.6, the large one, and the tests use its size to
    // reckon pieces and to recognise a partial download.
    m_packages = {
        m_work.Write("packages/patch1.2.6.vlmr",
                     {reinterpret_cast<const char*>(firstBytes.data()), firstBytes.size()}),
        m_work.Write("packages/patch1.2.7.vlmr",
                     {reinterpret_cast<const char*>(secondBytes.data()), secondBytes.size()})};
    // Signing works on the files in place and must be done before Publish hands them to the tool.
    for (const fs::path& package : m_packages) {
      ASSERT_EQ(
          Tool({"sign", package.string(), "--key", KeyFile("test-publisher.secret")}).exitCode, 0);
    }
  }

  ToolRun Tool(const std::vector<std::string>& args) {
    return RunProgram(VELMORA_PATCH_BINARY, args, m_output.Path());
  }

  // Publishes both packages into the served folder name.
  void Publish(const std::string& name, const std::vector<std::string>& extra = {}) {
    // The extra arguments go after the packages, which lets a test add options such as --game or
    // --mirror.
    std::vector<std::string> args{"publish", (m_web.Root() / name).string(), "--key",
                                  KeyFile("test-publisher.secret")};
    for (const fs::path& package : m_packages) args.push_back(package.string());
    args.insert(args.end(), extra.begin(), extra.end());
    const ToolRun run = Tool(args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }

  // Passes the public key and the test CA file each time. Tests that need one of them left out
  // start the program themselves.
  ToolRun Update(const std::string& feedUrl, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"update",    m_game.Text(),  "--feed",
                                  feedUrl,     "--public-key", KeyFile("test-publisher.pub"),
                                  "--ca-file", m_web.CaFile()};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProgram(VELMORA_PATCH_BINARY, args, m_output.Path());
  }

  fs::path Kiv(const std::string& name) const { return m_game.Path() / "var/kiv" / name; }

  // A finished update keeps both packages under their final names, and neither .part file remains.
  // The version on standard output is the last one reached, 1.2.7.
  void ExpectUpdated(const ToolRun& run) {
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "1.2.7\n");
    EXPECT_EQ(GameFiles(m_game.Path()), m_expected);
    EXPECT_TRUE(fs::exists(Kiv("patch1.2.6.vlmr")));
    EXPECT_TRUE(fs::exists(Kiv("patch1.2.7.vlmr")));
    EXPECT_FALSE(fs::exists(Kiv("patch1.2.6.vlmr.part")));
    EXPECT_FALSE(fs::exists(Kiv("patch1.2.7.vlmr.part")));
  }
  void ExpectUnchanged() { EXPECT_EQ(GameFiles(m_game.Path()), m_before); }
  // No file of that name unless it is the published package.
  void ExpectNoFalsePackage() {
    // An absent package is fine. One that is present is compared with the signed original in
    // m_work, not with the served copy, which a test may have altered.
    for (const fs::path& package : m_packages) {
      const fs::path installed = Kiv(package.filename().string());
      if (fs::exists(installed)) {
        EXPECT_EQ(ReadBytes(installed), ReadBytes(package));
      }
    }
  }

  TestWeb m_web;
  ScratchFolder m_work;
  ScratchFolder m_game;
  ScratchFolder m_output;
  // The signed originals, 1.2.6 then 1.2.7. They lie outside the web root, so tests may delete or
  // spoil the served copies and publish again from these.
  std::vector<fs::path> m_packages;
  std::map<std::string, std::string> m_before;
  std::map<std::string, std::string> m_expected;
};

TEST_F(FeedUpdateTest, DownloadsAndAppliesEveryPackageOverHttpAndHttps) {
  Publish("rel");
  // The first address ends in a slash and the second does not; both must lead to the same folder.
  for (const std::string& url : {m_web.Url("rel/"), m_web.TlsUrl("rel")}) {
    SCOPED_TRACE(url);
    demo::WriteDemoGameFiles(m_game.Path());
    // The second pass has to start from the old game again. Rewriting the demo files does not take
    // away what the update added, so these go by hand; on the first pass there may be nothing to
    // remove, which is no error.
    fs::remove_all(m_game.Path() / "data/maps");
    fs::remove(m_game.Path() / "data/big.bin");
    // If the packages stayed in var/kiv/, the HTTPS pass could succeed without downloading them.
    for (const char* name : {"patch1.2.6.vlmr", "patch1.2.7.vlmr", "feed.serial"})
      fs::remove(Kiv(name));
    const ToolRun run = Update(url);
    ExpectUpdated(run);
    EXPECT_NE(
        run.err.find("正在更新 patch1.2.6.vlmr\n正在更新 patch1.2.7.vlmr\n成功更新到 1.2.7\n"),
        std::string::npos)
        << run.err;
    EXPECT_EQ(ReadBytes(Kiv("feed.serial")), "1\n");
  }
  // Nothing left to fetch or apply.
  EXPECT_EQ(Update(m_web.Url("rel/")).exitCode, 3);
}

TEST_F(FeedUpdateTest, ResumesACutConnectionWithLittleFetchedTwice) {
  Publish("rel");
  constexpr std::uint64_t kPiece = 64 * 1024;
  const ToolRun run = Update(m_web.BadUrl("cut", kPiece) + "rel/");
  ExpectUpdated(run);
  // Every request brought new bytes: the feed, the small package, and the
  // large one in pieces.
  const auto pieces = static_cast<int>(fs::file_size(m_packages[0]) / kPiece + 1);
  // The 2 stands for the feed and the small package, and the 1 is a spare request. A package of
  // 620000 bytes, for example, gives 620000 / 65536 = 9, plus 1 makes 10 pieces, so at most 13
  // requests. Starting over after each cut would never get past the first piece.
  EXPECT_LE(m_web.Requests(), pieces + 2 + 1);
}

// Ctrl-C (SIGINT, the tool's own ending with 130) and a kill (SIGKILL,
// no ending at all) during a download, each followed by a run that resumes.
TEST_F(FeedUpdateTest, InterruptedOrKilledDuringADownloadThenRerunResumes) {
  Publish("rel");
  for (const int signal : {SIGINT, SIGKILL}) {
    SCOPED_TRACE(signal);
    demo::WriteDemoGameFiles(m_game.Path());
    fs::remove_all(m_game.Path() / "data/maps");
    fs::remove(m_game.Path() / "data/big.bin");
    // Only the settings file may stay. Packages, part files or a feed serial from the SIGINT pass
    // would give the SIGKILL pass a head start.
    for (const auto& entry : fs::directory_iterator(m_game.Path() / "var/kiv")) {
      if (entry.path().filename() != "update.ini") fs::remove(entry.path());
    }
    const std::string errPath = (m_output.Path() / "stopped.err").string();
    const pid_t pid = StartProgram(VELMORA_PATCH_BINARY,
                                   {"update", m_game.Text(), "--feed", m_web.SlowUrl("rel/"),
                                    "--public-key", KeyFile("test-publisher.pub")},
                                   errPath);
    ASSERT_GT(pid, 0);
    const fs::path part = Kiv("patch1.2.6.vlmr.part");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::error_code error;
    for (;;) {
      // Until the part file exists this sets error instead of throwing, and the loop goes on
      // polling. At 100 KiB of a package above 600 KiB the download is well under way but far from
      // done.
      const std::uintmax_t size = fs::file_size(part, error);
      if ((!error && size >= 100 * 1024) || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, signal);
    int status = 0;
    // Waits for the process to be gone, so that the part file can no longer change while it is
    // examined.
    waitpid(pid, &status, 0);
    // SIGKILL cannot be caught, so only SIGINT leaves an exit status and a message to check.
    // WIFEXITED tells a process that ended itself with 130 from one the signal killed.
    if (signal == SIGINT) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
      EXPECT_NE(ReadBytes(errPath).find("velmora-patch: interrupted"), std::string::npos);
    }
    // The part file must outlive the stopped run, since the next one resumes from it. Being
    // smaller than the package shows that the stop came in the middle of the download.
    ASSERT_TRUE(fs::exists(part));
    EXPECT_LT(fs::file_size(part), fs::file_size(m_packages[0]));
    ExpectUnchanged();

    ExpectUpdated(Update(m_web.Url("rel/")));
  }
  // The rest came as ranges of the same file (nginx's log: 206).
  const std::string log = ReadBytes(m_web.Nginx().Prefix() / "logs/access.log");
  EXPECT_NE(log.find("patch1.2.6.vlmr HTTP/1.1\" 206"), std::string::npos) << log;
}

TEST_F(FeedUpdateTest, ARefusedFeedFallsBackToVarKiv) {
  Publish("rel");
  Publish("other-game", {"--game", "another"});
  // The same feed signed by another key, and expired, as a publisher who
  // stopped signing would leave it.
  {
    const std::string text = ReadBytes(m_web.Root() / "rel/velmora.feed");
    Feed feed =
        *ReadOwnFeed({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, nullptr);
    std::string problem;
    const SecretKey other = *ParseSecretKeyFile(ReadBytes(KeyFile("test-other.secret")), &problem);
    // Written before the dates are changed, so this copy is wrong in its key alone. The expired
    // copy below is signed with the right key and is wrong in its dates alone.
    WriteBytes(m_web.Root() / "other-key/velmora.feed", WriteFeed(feed, other));
    feed.published = 1000;
    feed.expires = 2000;
    const SecretKey key =
        *ParseSecretKeyFile(ReadBytes(KeyFile("test-publisher.secret")), &problem);
    WriteBytes(m_web.Root() / "expired/velmora.feed", WriteFeed(feed, key));
  }
  // An empty serialSeen means that the run starts without a feed.serial file.
  struct Case {
    std::string url;
    std::string serialSeen;
  };
  const Case cases[] = {
      {m_web.Url("other-key/"), ""},
      {m_web.Url("other-game/"), ""},
      {m_web.Url("expired/"), ""},
      {m_web.Url("rel/"), "2\n"},  // older than a feed seen before
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    fs::remove(Kiv("feed.serial"));
    if (!c.serialSeen.empty()) WriteBytes(Kiv("feed.serial"), c.serialSeen);
    const ToolRun run = Update(c.url);
    EXPECT_EQ(run.exitCode, 3) << run.err;
    // The exact text shows both steps: the feed is refused, then var/kiv/ is searched and holds no
    // package for 1.2.6. Exit status 3 is the same as for a game with nothing to apply.
    EXPECT_EQ(PlayerTexts(run.err), std::string(kFeedRefusedText) + "\n没有发现patch1.2.6.vlmr\n");
    EXPECT_EQ(run.err.rfind("velmora-patch: feed: " + c.url + "velmora.feed: ", 0), 0u) << run.err;
    ExpectUnchanged();
    EXPECT_FALSE(fs::exists(Kiv("patch1.2.6.vlmr")));
    // The published feed has serial 1 and the game has already seen 2. Refusing the feed must
    // leave the 2 in place; writing 1 would let the older feed pass on the next run.
    if (!c.serialSeen.empty()) {
      EXPECT_EQ(ReadBytes(Kiv("feed.serial")), c.serialSeen);
    }
  }
}

TEST_F(FeedUpdateTest, AFeedThatCannotBeReadFallsBackToVarKiv) {
  Publish("rel");
  // Shortens the download window for the runs below, one of which meets a stalling server. It is
  // unset at the end so that later tests in this process are not affected.
  setenv("VELMORA_DOWNLOAD_WINDOW_SECONDS", "1", 1);
  const std::string urls[] = {
      m_web.RefusedUrl(),
      m_web.Url("missing/"),
      m_web.BadUrl("status", 500) + "rel/",
      m_web.LoopUrl(),
      m_web.WrongNameUrl("rel/"),
      m_web.BadUrl("garbage", 0) + "rel/",
      m_web.BadUrl("stall", 10) + "rel/",
  };
  // However the reading fails, the player gets the same "unreadable" text, which differs from the
  // "refused" text for a feed that was read and turned down.
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    const ToolRun run = Update(url);
    EXPECT_EQ(run.exitCode, 3) << run.err;
    EXPECT_EQ(PlayerTexts(run.err),
              std::string(kFeedUnreadableText) + "\n没有发现patch1.2.6.vlmr\n");
    ExpectUnchanged();
  }
  // An unknown certificate authority: the system's store alone.
  const ToolRun untrusted = RunProgram(VELMORA_PATCH_BINARY,
                                       {"update", m_game.Text(), "--feed", m_web.TlsUrl("rel/"),
                                        "--public-key", KeyFile("test-publisher.pub")},
                                       m_output.Path());
  EXPECT_EQ(untrusted.exitCode, 3);
  // A result of 0 means that the player's text begins with this message. The tool's own line,
  // checked next, gives the certificate as the reason.
  EXPECT_EQ(PlayerTexts(untrusted.err).find(kFeedUnreadableText), 0u) << untrusted.err;
  EXPECT_NE(untrusted.err.find("untrusted TLS certificate"), std::string::npos) << untrusted.err;

  // The packages a player put into var/kiv/ are applied as ever.
  for (const fs::path& package : m_packages)
    fs::copy_file(package, Kiv(package.filename().string()));
  // The feed still cannot be reached here, so the update can only come from the two packages just
  // copied.
  ExpectUpdated(Update(m_web.RefusedUrl()));
  unsetenv("VELMORA_DOWNLOAD_WINDOW_SECONDS");
}

TEST_F(FeedUpdateTest, PackagesComeFromAMirrorWhenTheFolderLacksThem) {
  // The feed's own folder lacks the packages; its mirror holds them.
  Publish("mirror");
  Publish("rel", {"--mirror", m_web.Url("mirror/")});
  // Publishing put the packages beside the feed as well. With them deleted, the feed can still be
  // read but its packages have to come from the mirror.
  for (const fs::path& package : m_packages) fs::remove(m_web.Root() / "rel" / package.filename());
  ExpectUpdated(Update(m_web.Url("rel/")));
}

TEST_F(FeedUpdateTest, PackagesThatCannotBeHadChangeNothing) {
  Publish("rel");
  setenv("VELMORA_DOWNLOAD_WINDOW_SECONDS", "1", 1);
  // A feed on nginx whose packages come from the misbehaving server alone.
  const auto behind = [&](const std::string& name, const std::string& mirror) {
    // Publishes with the bad server as mirror, then deletes the folder's own copies, so no good
    // source for the packages is left.
    Publish(name, {"--mirror", mirror});
    for (const fs::path& package : m_packages) fs::remove(m_web.Root() / name / package.filename());
  };
  // More than the feed declares is cut off there: the package itself.
  behind("long", m_web.BadUrl("long", 5000) + "rel/");
  // Extra bytes after the declared length do no harm: the download stops there and the package is
  // complete, so this one case ends in a full update.
  ExpectUpdated(Update(m_web.Url("long/")));

  struct Case {
    const char* what;
    std::string url;
    std::function<void()> prepare;
  };
  const fs::path served = m_web.Root() / "rel/patch1.2.6.vlmr";
  // Kept in memory because the first case deletes the served file and the later ones still need
  // its bytes.
  const std::string original = ReadBytes(served);
  const Case cases[] = {
      {"missing", m_web.Url("rel/"), [&] { fs::remove(served); }},
      {"other bytes", m_web.Url("rel/"),
       [&] {
         std::string changed = original;
         // One byte in the middle changes and the length stays, so the size alone cannot give it
         // away.
         changed[changed.size() / 2] ^= 0x55;
         WriteBytes(served, changed);
       }},
      {"short", m_web.Url("short/"),
       [&] {
         // Undoes the damage of the two cases before, so that the short answer is the only thing
         // wrong.
         WriteBytes(served, original);
         behind("short", m_web.BadUrl("short", 1000) + "rel/");
       }},
      {"500", m_web.Url("status500/"),
       [&] { behind("status500", m_web.BadUrl("status", 500) + "rel/"); }},
      {"stalled", m_web.Url("stalled/"),
       [&] { behind("stalled", m_web.BadUrl("stall", 0) + "rel/"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    demo::WriteDemoGameFiles(m_game.Path());
    fs::remove_all(m_game.Path() / "data/maps");
    fs::remove(m_game.Path() / "data/big.bin");
    // Clears packages and part files of the case before, so that each case has to download from
    // the start.
    for (const auto& entry : fs::directory_iterator(m_game.Path() / "var/kiv")) {
      if (entry.path().filename() != "update.ini") fs::remove(entry.path());
    }
    c.prepare();
    const ToolRun run = Update(c.url);
    // The status is 1, not the 3 of the fallback tests: the feed was accepted and a package it
    // names could not be had. The version printed is the one the game still has.
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find(DownloadFailedText("patch1.2.6.vlmr")), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "1.2.5\n");
    ExpectUnchanged();
    EXPECT_FALSE(fs::exists(Kiv("patch1.2.6.vlmr")));
    ExpectNoFalsePackage();
  }
  unsetenv("VELMORA_DOWNLOAD_WINDOW_SECONDS");
}

TEST_F(FeedUpdateTest, AFullDiskStopsTheDownloadAndChangesNothing) {
  FullFilesystem disk("4m");
  if (!disk.Mounted()) GTEST_SKIP() << "mounting a small file system needs root";
  Publish("rel");
  const fs::path game = disk.Path() / "game";
  demo::WriteDemoGameFiles(game);
  const auto before = GameFiles(game);
  // The disk is filled only after the game has been written and recorded, so the space runs out
  // during the update and not while the test sets up.
  disk.Fill();
  const ToolRun run = RunProgram(VELMORA_PATCH_BINARY,
                                 {"update", game.string(), "--feed", m_web.Url("rel/"),
                                  "--public-key", KeyFile("test-publisher.pub")},
                                 m_output.Path());
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_NE(run.err.find(DownloadFailedText("patch1.2.6.vlmr")), std::string::npos) << run.err;
  EXPECT_EQ(GameFiles(game), before);
  EXPECT_FALSE(fs::exists(game / "var/kiv/patch1.2.6.vlmr"));
}

TEST_F(FeedUpdateTest, ASecondUpdaterIsRefusedWhileOneDownloads) {
  Publish("rel");
  const pid_t first =
      StartProgram(VELMORA_PATCH_BINARY, {"update", m_game.Text(), "--feed", m_web.SlowUrl("rel/"),
                                          "--public-key", KeyFile("test-publisher.pub")});
  ASSERT_GT(first, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The part file is the sign that the first updater is downloading. Starting the second one
  // earlier could let it win the race and turn the roles round.
  while (!fs::exists(Kiv("patch1.2.6.vlmr.part")) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const ToolRun second = Update(m_web.Url("rel/"));
  EXPECT_EQ(second.exitCode, 4);  // another updater runs: wait and try again
  EXPECT_EQ(second.err, std::string(kSecondInstallerText) + "\n");
  int status = 0;
  // The first updater must end by itself with status 0, which shows that the refused one did not
  // disturb it. Only then is the game complete enough to compare.
  waitpid(first, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(GameFiles(m_game.Path()), m_expected);
}

TEST_F(FeedUpdateTest, ATerminalShowsTheDownloadsProgress) {
  Publish("rel");
  // The progress line is meant for a terminal, so the program runs on one here. The slow server
  // makes the download last long enough for speed and remaining time to appear.
  const ToolRun run = RunProgramOnTerminal(
      VELMORA_PATCH_BINARY, {"update", m_game.Text(), "--feed", m_web.SlowUrl("rel/"),
                             "--public-key", KeyFile("test-publisher.pub")});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // The leading carriage return is what lets each progress line overwrite the one before.
  EXPECT_NE(run.err.find("\r正在下载 patch1.2.6.vlmr  "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(" KB/s  还需 "), std::string::npos) << run.err;
  EXPECT_EQ(GameFiles(m_game.Path()), m_expected);
}

TEST_F(FeedUpdateTest, TheCommandLineAsksForKeysWithAFeed) {
  const ToolRun noKeys =
      RunProgram(VELMORA_PATCH_BINARY, {"update", m_game.Text(), "--feed", m_web.Url("rel/")},
                 m_output.Path());
  // Status 2 stands for a command line that is turned down, as with --offline and --feed together
  // below.
  EXPECT_EQ(noKeys.exitCode, 2);
  EXPECT_NE(noKeys.err.find("'--feed' needs --public-key"), std::string::npos) << noKeys.err;
  const ToolRun both =
      RunProgram(VELMORA_PATCH_BINARY,
                 {"update", m_game.Text(), "--offline", "--feed", m_web.Url("rel/"), "--public-key",
                  KeyFile("test-publisher.pub")},
                 m_output.Path());
  EXPECT_EQ(both.exitCode, 2);
}

}  // namespace
}  // namespace velmora::test
