// The update run on the scripted host with real packages: outcomes,
// discovery, the directory texts handed to the applier, and the mends for
// high build numbers and exhausted memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_test_support.h"
#include "platform/file.h"
#include "app/updater_dlg.h"
#include "resource.h"
#include "doubles/scripted_host.h"

namespace velmora::test {
namespace {

using ui::ScriptedHost;

// The bare text of the box, without the event prefix used in the ports test.
constexpr const char* kReminder = "请确认游戏不在运行!";

// A box raised by the dialog: exclamation icon, owned by the main window, captioned with the
// application name. Comparing whole boxes also checks who raised each one.
ScriptedHost::ShownMessage AppBox(const std::string& text) {
  return {text, MessageIcon::kExclamation, MessageOwner::kMainWindow,
          ScriptedHost::kDefaultApplicationName};
}

ScriptedHost::ShownMessage ApplierBox(const std::string& text) {
  return {text, MessageIcon::kError, MessageOwner::kMainWindow,
          ScriptedHost::kSystemDefaultCaption};
}

using Messages = std::vector<ScriptedHost::ShownMessage>;

// Press and Do only queue steps on the host; they run in order inside DoModal, after the dialog
// has been initialised. A test may therefore write settings and packages after m_dlg is
// constructed, but must do so, and queue its steps, before calling DoModal.
class UpdateRunTest : public ::testing::Test {
 protected:
  // Installs version in the game folder and makes the folder the starting
  // directory.
  void Install(const std::string& version) { WriteSettings(m_game.Path(), version); }
  void Package(PackedVersion v) { WritePackage(m_game.Path(), v); }
  // Sets both buttons, since SetChecked acts on one control at a time. It has to be queued before
  // PressUpdate, or the run would still see the patched mode.
  void ChooseOriginalMode() {
    m_host.Do([](ScriptedHost& h) {
      h.SetChecked(IDC_MODE_ORIGINAL, true);
      h.SetChecked(IDC_MODE_PATCHED, false);
    });
  }
  // Presses Update, then records the window's state for the checks.
  void PressUpdate() {
    m_host.Press(IDOK);
    // A separate step right after the press, so the values are those the run left behind. A second
    // PressUpdate overwrites the values of the first.
    m_host.Do([this](ScriptedHost& h) {
      m_updateEnabled = h.Enabled(IDOK);
      m_patchLine = h.Text(IDC_PATCH_INFO);
      m_gameLine = h.Text(IDC_GAME_INFO);
      EXPECT_TRUE(h.HasWindow());  // the run never closes the dialog
    });
  }
  // Lists every call the applier received, including those that failed; use Applied to see whether
  // a package took effect.
  std::vector<std::string> AppliedNames() const {
    std::vector<std::string> names;
    for (const ApplyCall& call : m_applier.m_calls) names.push_back(call.name);
    return names;
  }

  // The order of these members matters: the folder must exist before it becomes the current
  // directory, and m_dlg reads the current directory in its constructor. Destruction runs in
  // reverse, so the directory is restored before the folder object goes.
  ScratchFolder m_game;
  ScopedCurrentDirectory m_cwd{m_game.Path()};
  ScriptedHost m_host;
  RecordingApplier m_applier{m_host};
  CUpdaterDlg m_dlg{m_host, m_applier};  // constructed after the directory change
  bool m_updateEnabled = false;
  std::string m_patchLine;
  std::string m_gameLine;
};

TEST_F(UpdateRunTest, AllPackagesApplied) {
  Install("1.2.5");
  Package(V(1, 2, 6));
  Package(V(1, 2, 7));
  PressUpdate();
  m_host.Press(IDOK);  // disabled after success: nothing happens
  m_dlg.DoModal();

  EXPECT_EQ(m_host.Messages(), (Messages{AppBox(kReminder), AppBox("更新成功!")}));
  EXPECT_FALSE(m_updateEnabled);
  EXPECT_EQ(m_patchLine, "成功更新到 1.2.7");
  // The version line says what the settings file says now.
  EXPECT_EQ(m_gameLine, "你当前版本是 1.2.7");
  EXPECT_EQ(m_dlg.m_curVersion, V(1, 2, 7));
  EXPECT_EQ(m_dlg.m_lastVersion, V(1, 2, 7));
  EXPECT_EQ(m_host.IgnoredPresses(), 1);
  EXPECT_TRUE(Applied(m_game.Path(), 6));
  EXPECT_TRUE(Applied(m_game.Path(), 7));
  // Each status line was drawn at once, before its package was applied.
  const std::vector<ScriptedHost::Repaint> repaints = {
      {IDC_PATCH_INFO, "正在更新 patch1.2.6.vlmr"}, {IDC_PATCH_INFO, "正在更新 patch1.2.7.vlmr"}};
  EXPECT_EQ(m_host.Repaints(), repaints);
}

TEST_F(UpdateRunTest, EmptyGameDirectory) {
  // No settings file: the directory is cleared at initialisation.
  Package(V(1, 2, 6));
  PressUpdate();
  m_dlg.DoModal();
  // The first box is the missing-version message from initialisation, the second comes from the
  // run. An ASSERT, because the next line indexes the list.
  ASSERT_EQ(m_host.Messages().size(), 2u);
  EXPECT_EQ(m_host.Messages()[1], AppBox("请先选择游戏目录"));
  EXPECT_TRUE(m_updateEnabled);
  EXPECT_EQ(m_patchLine, "");
  EXPECT_TRUE(m_applier.m_calls.empty());
}

TEST_F(UpdateRunTest, NoUpdateModeChosen) {
  Install("1.2.5");
  Package(V(1, 2, 6));
  // Patched is the mode checked at the start, so clearing it leaves neither button checked. The
  // text "earlier" shows afterwards whether the run touched the patch line.
  m_host.Do([](ScriptedHost& h) {
    h.SetChecked(IDC_MODE_PATCHED, false);
    h.SetItemText(IDC_PATCH_INFO, "earlier");
  });
  PressUpdate();
  m_dlg.DoModal();
  EXPECT_EQ(m_host.Messages(), (Messages{AppBox("请选择更新方式")}));
  EXPECT_TRUE(m_updateEnabled);
  EXPECT_EQ(m_patchLine, "earlier");
  EXPECT_FALSE(Applied(m_game.Path(), 6));
}

TEST_F(UpdateRunTest, NoPackageFound) {
  Install("1.2.5");
  m_host.Do([](ScriptedHost& h) { h.SetItemText(IDC_PATCH_INFO, "earlier"); });
  PressUpdate();
  m_dlg.DoModal();
  // The only box: the reminder to close the game is not shown unless there is a package to apply.
  EXPECT_EQ(m_host.Messages(), (Messages{AppBox("没有发现patch1.2.6.vlmr")}));
  EXPECT_FALSE(m_updateEnabled);
  EXPECT_EQ(m_patchLine, "earlier");  // the text went to the member only
  EXPECT_EQ(m_dlg.m_strPatchInfo, "没有发现patch1.2.6.vlmr");
  EXPECT_EQ(m_dlg.m_lastVersion, V(1, 2, 5));
  EXPECT_TRUE(m_host.Repaints().empty());
}

TEST_F(UpdateRunTest, SecondOfThreePackagesFails) {
  Install("1.2.5");
  Package(V(1, 2, 6));
  // The second package carries the wrong version in its header.
  WriteBytes(PackagePath(m_game.Path(), V(1, 2, 7)),
             PackageBytes(V(1, 2, 8), {AddFile("build7.txt", "x")}));
  Package(V(1, 2, 8));
  PressUpdate();
  m_host.Do([this](ScriptedHost&) {
    std::filesystem::remove(m_game.Path() / "build6.txt");  // to see it applied again
  });
  // Enabled again: a new run starts after the version the first one reached.
  PressUpdate();
  m_dlg.DoModal();

  const Messages oneRun = {AppBox(kReminder), ApplierBox("patch1.2.7.vlmr版本号错误!"),
                           AppBox("更新失败!")};
  Messages twoRuns = oneRun;
  twoRuns.insert(twoRuns.end(), oneRun.begin(), oneRun.end());
  EXPECT_EQ(m_host.Messages(), twoRuns);
  EXPECT_TRUE(m_updateEnabled);
  EXPECT_EQ(m_patchLine, "更新patch1.2.7.vlmr失败!");
  EXPECT_EQ(m_gameLine, "你当前版本是 1.2.6");
  EXPECT_FALSE(Applied(m_game.Path(), 6));  // removed, and not applied again
  EXPECT_FALSE(Applied(m_game.Path(), 7));
  EXPECT_FALSE(Applied(m_game.Path(), 8));
  EXPECT_EQ(AppliedNames(),
            (std::vector<std::string>{"patch1.2.6.vlmr", "patch1.2.7.vlmr", "patch1.2.7.vlmr"}));
}

// The search accepts a directory under the package's name as a find. The error appears only when
// the applier tries to open it as a file, so the run ends as a failed package and not as nothing
// found.
TEST_F(UpdateRunTest, FolderNamedLikeAPackageIsFoundAndFails) {
  Install("1.2.5");
  std::filesystem::create_directories(PackagePath(m_game.Path(), V(1, 2, 6)));
  PressUpdate();
  m_dlg.DoModal();
  EXPECT_EQ(
      m_host.Messages(),
      (Messages{AppBox(kReminder),
                ApplierBox("打开更新数据文件[patch1.2.6.vlmr]失败!\n请确认更新时游戏不在运行。"),
                AppBox("更新失败!")}));
  EXPECT_EQ(m_patchLine, "更新patch1.2.6.vlmr失败!");
  EXPECT_TRUE(m_updateEnabled);
}

TEST_F(UpdateRunTest, OutOfMemoryFailsThePackageAndNotTheProgram) {
  Install("1.2.5");
  Package(V(1, 2, 6));
  Package(V(1, 2, 7));
  Package(V(1, 2, 8));
  // Makes the applier double run out of memory at the second of three packages. The run has to
  // turn that into an ordinary failure: no applier box, the usual failure texts, build 6 kept and
  // build 8 not tried.
  m_applier.m_outOfMemoryBuild = 7;
  PressUpdate();
  m_dlg.DoModal();
  EXPECT_EQ(m_host.Messages(), (Messages{AppBox(kReminder), AppBox("更新失败!")}));
  EXPECT_EQ(m_patchLine, "更新patch1.2.7.vlmr失败!");
  EXPECT_TRUE(m_updateEnabled);
  EXPECT_TRUE(Applied(m_game.Path(), 6));
  EXPECT_FALSE(Applied(m_game.Path(), 8));
}

// Installed version, mode, packages present -> packages applied and the
// final line (empty list: nothing found, and the line of the message box).
struct DiscoveryCase {
  const char* name;
  const char* installed;
  bool originalMode;
  std::vector<PackedVersion> present;
  std::vector<std::uint32_t> appliedBuilds;
  std::string outcome;
  // Packages after a gap: the closing box names them, and Update is
  // enabled again.
  const char* gapText = nullptr;
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one UpdateRunTest already has.
class DiscoveryTest : public UpdateRunTest, public ::testing::WithParamInterface<DiscoveryCase> {};

TEST_P(DiscoveryTest, FindsConsecutiveBuildsOfTheInstalledMinor) {
  const DiscoveryCase& c = GetParam();
  Install(c.installed);
  for (PackedVersion v : c.present) Package(v);
  if (c.originalMode) ChooseOriginalMode();
  PressUpdate();
  m_dlg.DoModal();

  std::vector<std::string> expectedNames;
  for (std::uint32_t build : c.appliedBuilds) {
    expectedNames.push_back(PackageFileName(m_dlg.m_curVersion.WithBuild(build)));
  }
  EXPECT_EQ(AppliedNames(), expectedNames);
  for (PackedVersion v : c.present) {
    const bool applied = std::find(c.appliedBuilds.begin(), c.appliedBuilds.end(), v.Build()) !=
                             c.appliedBuilds.end() &&
                         v.Minor() == m_dlg.m_curVersion.Minor();
    EXPECT_EQ(Applied(m_game.Path(), v.Build()), applied) << v.ToDisplay();
  }
  const std::string closing = c.gapText != nullptr ? c.gapText : "更新成功!";
  if (c.appliedBuilds.empty()) {
    EXPECT_EQ(m_host.MessageTexts(),
              std::vector<std::string>{c.gapText != nullptr ? c.gapText : c.outcome});
    EXPECT_EQ(m_dlg.m_strPatchInfo, c.outcome);
  } else {
    EXPECT_EQ(m_host.MessageTexts(), (std::vector<std::string>{kReminder, closing}));
    EXPECT_EQ(m_patchLine, c.outcome);
    EXPECT_EQ(m_dlg.m_lastVersion.Build(), c.appliedBuilds.back());
  }
  EXPECT_EQ(m_updateEnabled, c.gapText != nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiscoveryTest,
    ::testing::Values(
        DiscoveryCase{"Gap",
                      "1.2.5",
                      false,
                      {V(1, 2, 6), V(1, 2, 7), V(1, 2, 9)},
                      {6, 7},
                      "成功更新到 1.2.7",
                      "没有发现patch1.2.8.vlmr，patch1.2.9.vlmr没有安装。\n"
                      "请先下载缺少的补丁，再更新一次。"},
        DiscoveryCase{"GapBeforeMany",
                      "1.2.5",
                      false,
                      {V(1, 2, 6), V(1, 2, 8), V(1, 2, 10), V(1, 2, 9), V(1, 2, 12), V(1, 3, 9)},
                      {6},
                      "成功更新到 1.2.6",
                      "没有发现patch1.2.7.vlmr，patch1.2.8.vlmr、patch1.2.9.vlmr、"
                      "patch1.2.10.vlmr等4个补丁没有安装。\n请先下载缺少的补丁，再更新一次。"},
        DiscoveryCase{"OldPackagesAreNoGap",
                      "1.2.5",
                      false,
                      {V(1, 2, 4), V(1, 2, 5), V(1, 2, 6)},
                      {6},
                      "成功更新到 1.2.6"},
        DiscoveryCase{
            "OtherMinor", "1.2.5", false, {V(1, 3, 1), V(1, 3, 6)}, {}, "没有发现patch1.2.6.vlmr"},
        DiscoveryCase{
            "BuildTenAfterNine", "1.2.9", false, {V(1, 2, 10)}, {10}, "成功更新到 1.2.10"},
        DiscoveryCase{"OriginalModeStartsAtBuildOne",
                      "1.2.5",
                      true,
                      {V(1, 2, 1), V(1, 2, 2), V(1, 2, 3), V(1, 2, 6)},
                      {1, 2, 3},
                      "成功更新到 1.2.3",
                      "没有发现patch1.2.4.vlmr，patch1.2.6.vlmr没有安装。\n"
                      "请先下载缺少的补丁，再更新一次。"},
        DiscoveryCase{"OriginalModeWithoutBuildOne",
                      "1.2.5",
                      true,
                      {V(1, 2, 6)},
                      {},
                      "没有发现patch1.2.1.vlmr",
                      "没有发现patch1.2.1.vlmr，patch1.2.6.vlmr没有安装。\n"
                      "请先下载缺少的补丁，再更新一次。"},
        DiscoveryCase{
            "NothingBeyondTheLastBuild", "1.2.65535", false, {}, {}, "没有发现patch1.2.65536.vlmr"},
        DiscoveryCase{"StopsAtTheLastBuild",
                      "1.2.65534",
                      false,
                      {V(1, 2, 65535)},
                      {65535},
                      "成功更新到 1.2.65535"}),
    [](const ::testing::TestParamInfo<DiscoveryCase>& info) { return info.param.name; });

// A package named with a build beyond 65535 cannot be named from a
// version: it is neither probed nor applied.
TEST_F(UpdateRunTest, PackageBeyondTheLastBuildIsNeverTouched) {
  struct Case {
    const char* installed;
    std::vector<std::string> messages;
  };
  // With 65535 installed there is no candidate left; with 65534 installed the one package 65535 is
  // applied and the search stops there.
  const Case cases[] = {
      {"1.2.65535", {"没有发现patch1.2.65536.vlmr"}},
      {"1.2.65534", {kReminder, "更新成功!"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installed);
    // Each case gets its own folder, host and dialog. The dialog must be constructed after cwd,
    // because it takes its starting directory then; the fixture's own dialog is never run here.
    ScratchFolder game;
    ScopedCurrentDirectory cwd(game.Path());
    WriteSettings(game.Path(), c.installed);
    WritePackage(game.Path(), V(1, 2, 65535));
    // A valid package that would write build65536.txt, under the name a
    // candidate beyond the field would carry.
    WriteBytes(game.Path() / "var" / "kiv" / "patch1.2.65536.vlmr",
               PackageBytes(V(1, 2, 0), {AddFile("build65536.txt", "x")}));
    ScriptedHost host;
    RecordingApplier applier(host);
    CUpdaterDlg dlg(host, applier);
    host.Press(IDOK);
    dlg.DoModal();
    EXPECT_EQ(host.MessageTexts(), c.messages);
    EXPECT_FALSE(Applied(game.Path(), 65536));
    // In the first case there are no calls and the loop checks nothing; the message compared above
    // covers it.
    for (const ApplyCall& call : applier.m_calls) EXPECT_EQ(call.name, "patch1.2.65535.vlmr");
  }
}

// D:\Game and D:\Game\ give the applier the same two directory texts (on
// POSIX the separator appended is '/': a '\' would be part of a name).
TEST_F(UpdateRunTest, DirectoryTextsHandedToTheApplier) {
  Install("1.2.5");  // the starting directory, left for the chosen one
  const std::string separator(1, platform::DirectorySeparator());
  for (const std::string& suffix : {std::string(), separator}) {
    SCOPED_TRACE(suffix);
    ScratchFolder game;
    WriteSettings(game.Path(), "1.2.5");
    WritePackage(game.Path(), V(1, 2, 6));
    ScriptedHost host;
    RecordingApplier applier(host);
    CUpdaterDlg dlg(host, applier);
    // The answer has to be set before the steps run, because pressing Browse asks the host for a
    // folder at once.
    host.AnswerFolder(game.Text() + suffix);
    host.Press(IDC_BROWSE);
    host.Press(IDOK);
    dlg.DoModal();
    const std::vector<ApplyCall> expected = {{"patch1.2.6.vlmr", V(1, 2, 6),
                                              game.Text() + separator + "var/kiv/",
                                              game.Text() + separator}};
    EXPECT_EQ(applier.m_calls, expected);
    // The dialog keeps the text as chosen, with or without the trailing separator; only the texts
    // handed to the applier are brought to one form.
    EXPECT_EQ(dlg.m_strGameDir, game.Text() + suffix);
    EXPECT_TRUE(Applied(game.Path(), 6));
    EXPECT_EQ(host.MessageTexts(), (std::vector<std::string>{kReminder, "更新成功!"}));
  }
}

TEST_F(UpdateRunTest, TargetPathsStartWithTheGameDirectoryAndOneSeparator) {
  Install("1.2.5");
  // Truncating a file that does not exist makes the applier fail with the full target path in its
  // message, which is how the test gets to see that path.
  WriteBytes(PackagePath(m_game.Path(), V(1, 2, 6)),
             PackageBytes(V(1, 2, 6), {Truncate("missing.dat", 0)}));
  PressUpdate();
  m_dlg.DoModal();
  EXPECT_EQ(m_host.MessageTexts(),
            (std::vector<std::string>{kReminder,
                                      "打开要更新的文件[" + m_game.Text() +
                                          platform::DirectorySeparator() +
                                          "missing.dat]失败!\n请确认更新时游戏不在运行。",
                                      "更新失败!"}));
}

}  // namespace
}  // namespace velmora::test
