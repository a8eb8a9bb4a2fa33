// Presence markers on POSIX, held by real processes: velmora-patch
// hold-marker stands in for the game's runner or another installer.
#include "platform/presence_marker.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/marker_holder_posix.h"

namespace velmora::platform {
namespace {

using Result = PresenceMarker::CreateResult;

// velmora-patch hold-marker NAME as a child process, with pipes on its
// standard input and output.
class HolderProcess : public test::HoldMarkerProcess {
 public:
  explicit HolderProcess(const std::string& name) : HoldMarkerProcess(VELMORA_PATCH_BINARY, name) {}
};

// Each test gets a runtime directory of its own (mode 0700 from mkdtemp),
// so tests running in parallel never share a marker.
class PresenceMarkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) m_savedRuntime = old;
    std::string pattern =
        (std::filesystem::temp_directory_path() / "velmora-marker-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    m_runtime = pattern;
    setenv("XDG_RUNTIME_DIR", m_runtime.c_str(), 1);
  }
  void TearDown() override {
    if (m_savedRuntime)
      setenv("XDG_RUNTIME_DIR", m_savedRuntime->c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
    std::error_code error;
    std::filesystem::permissions(m_runtime, std::filesystem::perms::owner_all, error);
    std::filesystem::remove_all(m_runtime, error);
  }

  std::filesystem::path m_runtime;
  std::optional<std::string> m_savedRuntime;
};

TEST_F(PresenceMarkerTest, NothingIsHeldAtFirst) {
  EXPECT_FALSE(PresenceMarker::IsHeld("KESTREL_GAME_VLMR_LAUNCHER"));
  EXPECT_EQ(PresenceMarker::Open("KESTREL_GAME_VLMR_LAUNCHER"), nullptr);
}

TEST_F(PresenceMarkerTest, EveryOpenHandleKeepsTheMarkerHeld) {
  const std::string name = "KESTREL_GAME_PATCH_VLMR_2010";
  Result result{};
  auto creator = PresenceMarker::Create(name, &result);
  ASSERT_NE(creator, nullptr);
  EXPECT_EQ(result, Result::kCreated);
  EXPECT_TRUE(PresenceMarker::IsHeld(name));
  EXPECT_FALSE(PresenceMarker::IsHeld("KESTREL_GAME_VLMR_LAUNCHER"));

  // A second creation finds it, and like the opener holds it from then on.
  auto second = PresenceMarker::Create(name, &result);
  EXPECT_EQ(result, Result::kAlreadyHeld);
  EXPECT_NE(second, nullptr);
  auto opener = PresenceMarker::Open(name);
  ASSERT_NE(opener, nullptr);

  creator.reset();
  EXPECT_TRUE(PresenceMarker::IsHeld(name));
  second.reset();
  EXPECT_TRUE(PresenceMarker::IsHeld(name));
  opener.reset();
  EXPECT_FALSE(PresenceMarker::IsHeld(name));
  EXPECT_EQ(PresenceMarker::Open(name), nullptr);

  auto again = PresenceMarker::Create(name, &result);
  EXPECT_EQ(result, Result::kCreated);
  EXPECT_NE(again, nullptr);
}

TEST_F(PresenceMarkerTest, MarkerHeldByAnotherProcess) {
  const std::string name = "KESTREL_GAME_VLMR_KIVRUNNER_2010";
  HolderProcess runner(name);
  ASSERT_TRUE(runner.WaitUntilHolding());
  EXPECT_TRUE(PresenceMarker::IsHeld(name));
  EXPECT_FALSE(PresenceMarker::IsHeld("KESTREL_GAME_VLMR_LAUNCHER"));

  Result result{};
  auto late = PresenceMarker::Create(name, &result);
  EXPECT_EQ(result, Result::kAlreadyHeld);
  auto opener = PresenceMarker::Open(name);
  EXPECT_NE(opener, nullptr);

  // The holder ends; our handles still hold the marker.
  runner.CloseInput();
  EXPECT_EQ(runner.Wait(), 0);
  EXPECT_TRUE(PresenceMarker::IsHeld(name));
  late.reset();
  opener.reset();
  EXPECT_FALSE(PresenceMarker::IsHeld(name));
}

TEST_F(PresenceMarkerTest, TwoHoldingProcessesKeepItUntilTheLastEnds) {
  const std::string name = "KESTREL_GAME_VLMR_LAUNCHER";
  HolderProcess first(name);
  ASSERT_TRUE(first.WaitUntilHolding());
  HolderProcess second(name);
  ASSERT_TRUE(second.WaitUntilHolding());
  first.CloseInput();
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_TRUE(PresenceMarker::IsHeld(name));
  second.CloseInput();
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_FALSE(PresenceMarker::IsHeld(name));
}

TEST_F(PresenceMarkerTest, VanishesWhenItsHolderIsKilled) {
  const std::string name = "KESTREL_GAME_PATCH_VLMR_2010";
  HolderProcess holder(name);
  ASSERT_TRUE(holder.WaitUntilHolding());
  ASSERT_TRUE(PresenceMarker::IsHeld(name));
  holder.Signal(SIGKILL);
  EXPECT_EQ(holder.Wait(), 128 + SIGKILL);
  // The file stays behind without a lock: no marker.
  EXPECT_TRUE(std::filesystem::exists(m_runtime / (name + ".lock")));
  EXPECT_FALSE(PresenceMarker::IsHeld(name));
  EXPECT_EQ(PresenceMarker::Open(name), nullptr);
  Result result{};
  auto marker = PresenceMarker::Create(name, &result);
  EXPECT_EQ(result, Result::kCreated);
  EXPECT_NE(marker, nullptr);
}

TEST_F(PresenceMarkerTest, HolderStopsCleanlyOnInterruptOrTerminate) {
  for (const int number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(number);
    HolderProcess holder("KESTREL_GAME_VLMR_LAUNCHER");
    ASSERT_TRUE(holder.WaitUntilHolding());
    holder.Signal(number);
    EXPECT_EQ(holder.Wait(), 0);
    EXPECT_FALSE(PresenceMarker::IsHeld("KESTREL_GAME_VLMR_LAUNCHER"));
  }
}

TEST_F(PresenceMarkerTest, UnsafeNamesAreNeitherHeldNorCreated) {
  // Something a careless name could reach from inside the runtime folder.
  std::filesystem::create_directory(m_runtime / "sub");
  { std::ofstream(m_runtime / "sub" / "x.lock"); }
  for (const char* name : {"", "sub/x", "/tmp/x", "..", "../x", "x..y", "sub/../x"}) {
    SCOPED_TRACE(name);
    Result result = Result::kCreated;
    EXPECT_EQ(PresenceMarker::Create(name, &result), nullptr);
    EXPECT_EQ(result, Result::kFailed);
    EXPECT_FALSE(PresenceMarker::IsHeld(name));
    EXPECT_EQ(PresenceMarker::Open(name), nullptr);
  }
  HolderProcess holder("../x");
  EXPECT_EQ(holder.FirstLine(), "");
  EXPECT_EQ(holder.Wait(), 1);
  EXPECT_FALSE(std::filesystem::exists(m_runtime.parent_path() / "x.lock"));
}

TEST_F(PresenceMarkerTest, RuntimeDirectoryMustBePrivate) {
  using std::filesystem::perms;
  struct Case {
    perms mode;
    bool usable;
  };
  const Case cases[] = {
      {perms::owner_all, true},
      {perms::owner_all | perms::group_read | perms::group_exec, false},
      {perms::owner_all | perms::others_exec, false},
      {perms::owner_all | perms::group_all | perms::others_all, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    std::filesystem::permissions(m_runtime, c.mode);
    Result result{};
    auto marker = PresenceMarker::Create("KESTREL_GAME_PATCH_VLMR_2010", &result);
    EXPECT_EQ(marker != nullptr, c.usable);
    EXPECT_EQ(result, c.usable ? Result::kCreated : Result::kFailed);
    EXPECT_EQ(PresenceMarker::IsHeld("KESTREL_GAME_PATCH_VLMR_2010"), c.usable);
    if (!c.usable) {
      HolderProcess holder("KESTREL_GAME_PATCH_VLMR_2010");
      EXPECT_EQ(holder.Wait(), 1);
    }
  }
  // A runtime path that is no directory.
  const std::filesystem::path file = m_runtime / "file";
  { std::ofstream(file) << "x"; }
  setenv("XDG_RUNTIME_DIR", file.c_str(), 1);
  Result result{};
  EXPECT_EQ(PresenceMarker::Create("KESTREL_GAME_PATCH_VLMR_2010", &result), nullptr);
  EXPECT_EQ(result, Result::kFailed);
}

// Without a usable $XDG_RUNTIME_DIR the markers live in .cache/velmora below
// the home folder (here a fresh one, so that the folder is made by the
// test): made with mode 0700, found by another process of the user.
class FallbackFolderTest : public PresenceMarkerTest {
 protected:
  void SetUp() override {
    PresenceMarkerTest::SetUp();
    if (const char* old = std::getenv("HOME")) m_savedHome = old;
    m_home = m_runtime / "home";
    std::filesystem::create_directory(m_home);
    setenv("HOME", m_home.c_str(), 1);
  }
  void TearDown() override {
    if (m_savedHome)
      setenv("HOME", m_savedHome->c_str(), 1);
    else
      unsetenv("HOME");
    PresenceMarkerTest::TearDown();
  }
  std::filesystem::path Folder() const { return m_home / ".cache" / "velmora"; }

  std::filesystem::path m_home;
  std::optional<std::string> m_savedHome;
};

TEST_F(FallbackFolderTest, APrivateFolderBelowTheHomeFolderServes) {
  const std::string name = "KESTREL_GAME_VLMR_KIVRUNNER_2010";
  for (const char* runtime : {static_cast<const char*>(nullptr), "", "relative/dir"}) {
    SCOPED_TRACE(runtime ? runtime : "(unset)");
    std::filesystem::remove_all(m_home / ".cache");
    if (runtime)
      setenv("XDG_RUNTIME_DIR", runtime, 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
    Result result{};
    auto marker = PresenceMarker::Create(name, &result);
    ASSERT_NE(marker, nullptr);
    EXPECT_EQ(result, Result::kCreated);

    struct stat status {};
    ASSERT_EQ(lstat(Folder().c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_EQ(status.st_uid, geteuid());
    EXPECT_TRUE(std::filesystem::exists(Folder() / (name + ".lock")));
    EXPECT_FALSE(std::filesystem::exists(m_runtime / (name + ".lock")));

    // Another process finds the same folder.
    const std::string other = "KESTREL_GAME_VLMR_LAUNCHER";
    HolderProcess holder(other);
    ASSERT_TRUE(holder.WaitUntilHolding());
    EXPECT_TRUE(PresenceMarker::IsHeld(other));
    holder.CloseInput();
    EXPECT_EQ(holder.Wait(), 0);
    EXPECT_FALSE(PresenceMarker::IsHeld(other));
    marker.reset();
    EXPECT_FALSE(PresenceMarker::IsHeld(name));
  }
}

// The old fallback below /tmp could be made first by another user, and then
// no marker could be held. Squatting it changes nothing now.
TEST_F(FallbackFolderTest, AFolderSquattedBelowTmpDoesNotStopTheMarkers) {
  unsetenv("XDG_RUNTIME_DIR");
  const std::filesystem::path squat = "/tmp/velmora-" + std::to_string(geteuid());
  bool made = false;
  if (geteuid() == 0 && !std::filesystem::exists(squat)) {
    // As another user would leave it: theirs, open to everyone.
    made = mkdir(squat.c_str(), 0777) == 0 && chown(squat.c_str(), 65534, 65534) == 0;
  }
  Result result{};
  auto marker = PresenceMarker::Create("KESTREL_GAME_PATCH_VLMR_2010", &result);
  EXPECT_NE(marker, nullptr);
  EXPECT_EQ(result, Result::kCreated);
  EXPECT_TRUE(PresenceMarker::IsHeld("KESTREL_GAME_PATCH_VLMR_2010"));
  HolderProcess holder("KESTREL_GAME_VLMR_LAUNCHER");
  EXPECT_TRUE(holder.WaitUntilHolding());
  EXPECT_TRUE(PresenceMarker::IsHeld("KESTREL_GAME_VLMR_LAUNCHER"));
  holder.CloseInput();
  EXPECT_EQ(holder.Wait(), 0);
  if (made) rmdir(squat.c_str());
}

// The fallback folder is checked like the runtime directory: another user's,
// or open to group or others, it is not used, and nothing can be faked there.
TEST_F(FallbackFolderTest, AFallbackFolderThatIsNotPrivateIsRefused) {
  unsetenv("XDG_RUNTIME_DIR");
  std::filesystem::create_directories(Folder());
  struct Case {
    const char* label;
    mode_t mode;
    bool otherOwner;
  } cases[] = {
      {"mode 0755", 0755, false}, {"mode 0770", 0770, false}, {"another user's, 0700", 0700, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.otherOwner && geteuid() != 0) continue;
    ASSERT_EQ(chmod(Folder().c_str(), c.mode), 0);
    ASSERT_EQ(chown(Folder().c_str(), c.otherOwner ? 65534 : geteuid(), static_cast<gid_t>(-1)), 0);
    Result result{};
    EXPECT_EQ(PresenceMarker::Create("KESTREL_GAME_PATCH_VLMR_2010", &result), nullptr);
    EXPECT_EQ(result, Result::kFailed);
    EXPECT_FALSE(PresenceMarker::IsHeld("KESTREL_GAME_PATCH_VLMR_2010"));
  }
}

// A .cache that group or others may write to could get another user's
// folder in place of velmora: it is not used. A private or a read-only one
// serves, also through a link; velmora itself being a link is refused,
// even to a private folder of this user.
TEST_F(FallbackFolderTest, ACacheFolderOthersMayWriteToOrALinkedFolderIsRefused) {
  unsetenv("XDG_RUNTIME_DIR");
  const std::string name = "KESTREL_GAME_PATCH_VLMR_2010";
  const std::filesystem::path cache = m_home / ".cache";
  struct Case {
    const char* label;
    mode_t cacheMode;
    bool cacheIsLink;
    bool usable;
  } cases[] = {
      {"private", 0700, false, true},          {"readable by all", 0755, false, true},
      {"through a link", 0700, true, true},    {"writable by group", 0770, false, false},
      {"writable by all", 0777, false, false}, {"sticky, writable by all", 01777, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(cache);
    std::filesystem::remove_all(m_home / "elsewhere");
    std::filesystem::path real = cache;
    if (c.cacheIsLink) {
      real = m_home / "elsewhere";
      std::filesystem::create_directory(real);
      std::filesystem::create_directory_symlink(real, cache);
    } else {
      std::filesystem::create_directory(cache);
    }
    ASSERT_EQ(chmod(real.c_str(), c.cacheMode), 0);
    Result result{};
    auto marker = PresenceMarker::Create(name, &result);
    EXPECT_EQ(marker != nullptr, c.usable);
    EXPECT_EQ(result, c.usable ? Result::kCreated : Result::kFailed);
    EXPECT_EQ(std::filesystem::exists(real / "velmora" / (name + ".lock")), c.usable);
  }

  std::filesystem::remove_all(cache);
  std::filesystem::create_directory(cache);
  const std::filesystem::path own = m_home / "own";
  std::filesystem::create_directory(own);
  ASSERT_EQ(chmod(own.c_str(), 0700), 0);
  std::filesystem::create_directory_symlink(own, cache / "velmora");
  Result result{};
  EXPECT_EQ(PresenceMarker::Create(name, &result), nullptr);
  EXPECT_EQ(result, Result::kFailed);
  EXPECT_FALSE(std::filesystem::exists(own / (name + ".lock")));
}

}  // namespace
}  // namespace velmora::platform
