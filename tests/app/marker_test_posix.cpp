// The single-instance guard and the running-game markers with real markers
// held by other processes (velmora-patch hold-marker), as the game's runner,
// its launcher or another installer would hold them.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "run/installer_guard.h"
#include "app/updater_app.h"
#include "app/updater_dlg.h"
#include "app/updater_main.h"
#include "support/run_test_support.h"
#include "platform/presence_marker.h"
#include "resource.h"
#include "support/marker_fixture_posix.h"
#include "doubles/scripted_host.h"

namespace velmora::test {
namespace {

using platform::PresenceMarker;
using ui::ScriptedHost;

constexpr const char* kRefusal = "更新程序正在运行，同时只能运行一个更新程序。";
constexpr const char* kReminder = "请确认游戏不在运行!";
constexpr const char* kGameRunning = "请退出正在运行的游戏才可以正确更新。";

class MarkerTest : public PrivateMarkersTest {
 protected:
  void SetUp() override {
    PrivateMarkersTest::SetUp();
    WriteSettings(m_game.Path(), "1.2.5");
    WritePackage(m_game.Path(), V(1, 2, 6));
  }

  ScratchFolder m_game;
  ScopedCurrentDirectory m_cwd{m_game.Path()};
};

// Runs one installer on host; true when it showed its dialog.
bool RunInstaller(ScriptedHost& host) {
  CUpdaterApp app(Unkeyed());
  app.RunStartup(host);
  return host.RunModalCount() == 1;
}

TEST_F(MarkerTest, SecondInstallerIsRefused) {
  MarkerHolder other(kInstallerMarker);
  ScriptedHost host;
  EXPECT_FALSE(RunInstaller(host));
  const std::vector<ScriptedHost::ShownMessage> expected = {
      {kRefusal, MessageIcon::kExclamation, MessageOwner::kNone,
       ScriptedHost::kDefaultApplicationName}};
  EXPECT_EQ(host.Messages(), expected);
  // The running installer is not disturbed.
  EXPECT_TRUE(PresenceMarker::IsHeld(kInstallerMarker));
}

// Another installer that starts between this one's test and its creation of
// the marker was first: this one is refused, and holds the marker until it
// ends, like a refused installer.
TEST_F(MarkerTest, AnInstallerThatStartsFirstByAMomentRefusesThisOne) {
  std::optional<MarkerHolder> other;
  InstallerGuard guard([&] { other.emplace(kInstallerMarker); });
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(guard.Refused());
  other.reset();
  EXPECT_TRUE(PresenceMarker::IsHeld(kInstallerMarker));
  guard.Release();
  EXPECT_FALSE(PresenceMarker::IsHeld(kInstallerMarker));

  // Without one, the guard takes the marker.
  InstallerGuard alone([] {});
  EXPECT_FALSE(alone.Refused());
  EXPECT_TRUE(PresenceMarker::IsHeld(kInstallerMarker));
}

TEST_F(MarkerTest, InstallerHoldsItsMarkerWhileTheDialogIsOpen) {
  ScriptedHost host;
  bool secondShowedDialog = true;
  ScriptedHost second;
  host.Do([&](ScriptedHost&) {
    EXPECT_TRUE(PresenceMarker::IsHeld(kInstallerMarker));
    secondShowedDialog = RunInstaller(second);
  });
  EXPECT_TRUE(RunInstaller(host));
  EXPECT_FALSE(secondShowedDialog);
  EXPECT_EQ(second.MessageTexts(), std::vector<std::string>{kRefusal});
  EXPECT_TRUE(host.Messages().empty());
  EXPECT_FALSE(PresenceMarker::IsHeld(kInstallerMarker));
}

TEST_F(MarkerTest, InstallerAfterOneThatEndedRunsNormally) {
  for (bool crash : {false, true}) {
    SCOPED_TRACE(crash);
    {
      MarkerHolder other(kInstallerMarker);
      if (crash) {
        other.Kill();
      } else {
        other.Release();
      }
    }
    ScriptedHost host;
    EXPECT_TRUE(RunInstaller(host));
    EXPECT_TRUE(host.Messages().empty());
  }
}

// While the refusal is shown, the refused installer holds the marker too:
// another start is refused even after the first holder has ended.
TEST_F(MarkerTest, RefusedInstallerKeepsTheMarkerUntilItsBoxCloses) {
  MarkerHolder first(kInstallerMarker);
  ScriptedHost refused;
  ScriptedHost third;
  bool thirdShowedDialog = true;
  refused.WhenMessage(kRefusal, [&](ScriptedHost&) {
    first.Release();
    thirdShowedDialog = RunInstaller(third);
  });
  EXPECT_FALSE(RunInstaller(refused));
  EXPECT_FALSE(thirdShowedDialog);
  EXPECT_EQ(third.MessageTexts(), std::vector<std::string>{kRefusal});
  EXPECT_FALSE(PresenceMarker::IsHeld(kInstallerMarker));
  ScriptedHost next;
  EXPECT_TRUE(RunInstaller(next));
}

// A runtime folder that others may enter is not used, so no marker can be
// made: nothing is said and the dialog comes up all the same.
TEST_F(MarkerTest, MarkerThatCannotBeCreatedIsNotReported) {
  fs::permissions(m_runtime.Path(),
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace);
  ScriptedHost host;
  host.Do([](ScriptedHost&) { EXPECT_FALSE(PresenceMarker::IsHeld(kInstallerMarker)); });
  EXPECT_TRUE(RunInstaller(host));
  EXPECT_TRUE(host.Messages().empty());
}

// An application object is never without its options (and so its keys):
// no dialog can apply packages unchecked.
TEST_F(MarkerTest, InstallerWithoutItsOptionsCannotBeMade) {
  static_assert(!std::is_default_constructible_v<CUpdaterApp>);
  static_assert(!std::is_convertible_v<ApplyOptions, CUpdaterApp>);
}

TEST_F(MarkerTest, RunUpdaterShowsTheDialogAndReturnsZero) {
  ScriptedHost host;
  host.Do([](ScriptedHost& h) {
    EXPECT_TRUE(h.HasWindow());
    EXPECT_TRUE(PresenceMarker::IsHeld(kInstallerMarker));
  });
  EXPECT_EQ(RunUpdater(host, Unkeyed()), 0);
  EXPECT_EQ(host.RunModalCount(), 1);
  EXPECT_EQ(host.DialogResult(), IDCANCEL);
  EXPECT_FALSE(PresenceMarker::IsHeld(kInstallerMarker));
}

TEST_F(MarkerTest, RunningGameStopsTheRunBeforeAnyPackage) {
  const std::vector<std::vector<const char*>> cases = {
      {kRunnerMarker}, {kLauncherMarker}, {kRunnerMarker, kLauncherMarker}};
  for (const auto& markers : cases) {
    SCOPED_TRACE(markers.size() == 2 ? "both" : markers[0]);
    std::vector<std::unique_ptr<MarkerHolder>> game;
    for (const char* name : markers) game.push_back(std::make_unique<MarkerHolder>(name));
    ScriptedHost host;
    RecordingApplier applier(host);
    CUpdaterDlg dlg(host, applier);
    bool updateEnabled = false;
    std::string patchLine = "unset";
    host.Press(IDOK);
    host.Do([&](ScriptedHost& h) {
      updateEnabled = h.Enabled(IDOK);
      patchLine = h.Text(IDC_PATCH_INFO);
    });
    dlg.DoModal();
    const std::vector<ScriptedHost::ShownMessage> expected = {
        {kReminder, MessageIcon::kExclamation, MessageOwner::kMainWindow,
         ScriptedHost::kDefaultApplicationName},
        {kGameRunning, MessageIcon::kExclamation, MessageOwner::kMainWindow,
         ScriptedHost::kDefaultApplicationName}};
    EXPECT_EQ(host.Messages(), expected);
    EXPECT_TRUE(updateEnabled);
    EXPECT_EQ(patchLine, "");
    EXPECT_TRUE(applier.m_calls.empty());
    EXPECT_FALSE(Applied(m_game.Path(), 6));
  }
  // Game ended: the same run goes through.
  ScriptedHost host;
  RecordingApplier applier(host);
  CUpdaterDlg dlg(host, applier);
  host.Press(IDOK);
  dlg.DoModal();
  EXPECT_EQ(host.MessageTexts(), (std::vector<std::string>{kReminder, "更新成功!"}));
  EXPECT_TRUE(Applied(m_game.Path(), 6));
}

// The game started while the reminder is open is still found: the markers
// are probed after the user has closed it.
TEST_F(MarkerTest, MarkersAreProbedAfterTheReminder) {
  std::unique_ptr<MarkerHolder> runner;
  ScriptedHost host;
  RecordingApplier applier(host);
  CUpdaterDlg dlg(host, applier);
  host.WhenMessage(kReminder,
                   [&](ScriptedHost&) { runner = std::make_unique<MarkerHolder>(kRunnerMarker); });
  host.Press(IDOK);
  dlg.DoModal();
  EXPECT_EQ(host.MessageTexts(), (std::vector<std::string>{kReminder, kGameRunning}));
  EXPECT_TRUE(applier.m_calls.empty());
}

}  // namespace
}  // namespace velmora::test
