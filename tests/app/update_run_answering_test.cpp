// The update run in the window while a package is applied on the work
// thread: the window is served meanwhile, the controls that would change
// the run or end the program are greyed and do nothing, the applier's boxes
// come in their place, and the patch line shows the decoder's progress
// once a package has taken more than a second.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/run_test_support.h"
#include "app/updater_dlg.h"
#include "resource.h"
#include "doubles/scripted_host.h"

namespace velmora::test {
namespace {

using ui::ScriptedHost;

// Applies with the patch core on the work thread, after reporting progress
// twice: once at the start, and once after a second and once the window's
// thread has released it.
class SlowApplier final : public PackageApplierPort {
 public:
  explicit SlowApplier(MessageBoxSink& messages)
      : m_messages(messages), m_core(messages, Unkeyed()) {}

  bool Apply(const PackageStep& step, const PackageProgressHook& progress) override {
    m_onOtherThread = std::this_thread::get_id() != m_window;
    const auto start = std::chrono::steady_clock::now();
    progress(1, 4);
    while (!m_released) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_until(start + std::chrono::milliseconds(1100));
    progress(3, 4);
    m_messages.ShowError("from the work");
    return m_core.Apply(step, progress);
  }

  std::atomic<bool> m_released{false};
  bool m_onOtherThread = false;

 private:
  const std::thread::id m_window = std::this_thread::get_id();
  MessageBoxSink& m_messages;
  CorePackageApplier m_core;
};

TEST(UpdateRunAnswering, InputsDoNothingWhileAPackageIsAppliedAndProgressIsShown) {
  ScratchFolder game;
  ScopedCurrentDirectory cwd(game.Path());
  WriteSettings(game.Path(), "1.2.5");
  WritePackage(game.Path(), V(1, 2, 6));
  ScriptedHost host;
  SlowApplier applier(host);
  CUpdaterDlg dlg(host, applier);

  std::vector<bool> enabledDuring;
  bool stayedOpen = false;
  host.WhileWorking([&](ScriptedHost& h) {
    for (int id : {IDC_BROWSE, IDC_MODE_ORIGINAL, IDC_MODE_PATCHED, IDCANCEL, IDOK})
      enabledDuring.push_back(h.Enabled(id));
    // Exit, the close box and Esc, Enter, and "..." as commands, whatever
    // the controls' state; then clicks, which greyed controls ignore.
    for (int id : {IDCANCEL, IDOK, IDC_BROWSE}) h.CommandNow(id);
    for (int id : {IDCANCEL, IDC_BROWSE}) h.ClickNow(id);
    stayedOpen = h.HasWindow() && !h.DialogResult();
    applier.m_released = true;
  });
  std::vector<bool> enabledAfter;
  host.Press(IDOK);
  host.Do([&](ScriptedHost& h) {
    for (int id : {IDC_BROWSE, IDC_MODE_ORIGINAL, IDC_MODE_PATCHED, IDCANCEL, IDOK})
      enabledAfter.push_back(h.Enabled(id));
  });
  dlg.DoModal();

  EXPECT_TRUE(applier.m_onOtherThread);
  EXPECT_EQ(host.AnswerUntilCount(), 1);
  EXPECT_TRUE(stayedOpen);
  EXPECT_EQ(host.IgnoredPresses(), 2);
  EXPECT_TRUE(host.FolderRequests().empty());
  EXPECT_EQ(enabledDuring, (std::vector<bool>{false, false, false, false, false}));
  // As before the run; the Update button stays disabled after success.
  EXPECT_EQ(enabledAfter, (std::vector<bool>{true, false, true, true, false}));
  EXPECT_EQ(host.MessageTexts(),
            (std::vector<std::string>{"请确认游戏不在运行!", "from the work", "更新成功!"}));
  EXPECT_EQ(host.Messages()[1].icon, MessageIcon::kError);
  // Emptied at the start; nothing drawn for the progress of the first
  // second, 75% after it, then the core's own report of the whole body.
  EXPECT_EQ(
      host.TextHistory(IDC_PATCH_INFO),
      (std::vector<std::string>{"", "正在更新 patch1.2.6.vlmr", "正在更新 patch1.2.6.vlmr  75%",
                                "正在更新 patch1.2.6.vlmr  100%", "成功更新到 1.2.6"}));
  EXPECT_TRUE(Applied(game.Path(), 6));
  EXPECT_EQ(host.DialogResult(), ui::kIdCancel);  // closed once the script ran out
}

}  // namespace
}  // namespace velmora::test
