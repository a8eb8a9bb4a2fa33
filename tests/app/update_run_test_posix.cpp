// The update run on POSIX, where '\' is an ordinary character of a name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_test_support.h"
#include "app/updater_dlg.h"
#include "resource.h"
#include "doubles/scripted_host.h"

namespace velmora::test {
namespace {

// A game folder named "we\ird" beside a folder "we/ird": the run reads the
// version of its own folder and writes the packages' files into it.
TEST(UpdateRunPosixTest, BackslashInTheGameFolderNameIsNoSeparator) {
  ScratchFolder root;
  const fs::path game = root.Path() / "we\\ird";
  WriteSettings(root.Path() / "we/ird", "1.2.0");
  WriteSettings(game, "1.2.5");
  WriteBytes(PackagePath(game, V(1, 2, 6)), PackageBytes(V(1, 2, 6), {AddFile("a.dat", "new")}));
  ScopedCurrentDirectory inside(game);
  ui::ScriptedHost host;
  RecordingApplier applier(host);
  CUpdaterDlg dlg(host, applier);
  host.Press(IDOK);
  dlg.DoModal();
  EXPECT_EQ(dlg.m_strGameDir, game.string());
  EXPECT_EQ(dlg.m_curVersion, V(1, 2, 5));
  EXPECT_EQ(host.MessageTexts(), (std::vector<std::string>{"请确认游戏不在运行!", "更新成功!"}));
  EXPECT_EQ(ReadFile(game / "a.dat"), "new");
  EXPECT_FALSE(fs::exists(root.Path() / "we/ird/a.dat"));
}

}  // namespace
}  // namespace velmora::test
