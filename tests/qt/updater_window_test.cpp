// The updater's window on the Qt host, driven through its real widgets under
// the offscreen platform: one successful update, a long one through which
// the window keeps answering, refusals while the game or another installer
// runs, a package that the applier rejects, where the window and its boxes
// stand, the redrawing after each box, and Qt's own texts in Chinese.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSet>
#include <QScreen>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "app/updater_main.h"
#include "demo_game.h"
#include "patch/delta_match.h"
#include "patch/package2_writer.h"
#include "patch/package_writer.h"
#include "patch/signature.h"
#include "resource.h"
#include "publish/publish_trees.h"
#include "run/game_repair_run.h"
#include "support/scratch_folder.h"
#include "support/test_web.h"
#include "support/tool_run_posix.h"
#include "ui/qt_host.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRunnerMarker = "KESTREL_GAME_VLMR_KIVRUNNER_2010";
constexpr const char* kInstallerMarker = "KESTREL_GAME_PATCH_VLMR_2010";
// The caption of the framework's boxes: this program's file name.
constexpr const char* kAppName = "velmora_qt_tests";

std::string Text(const QString& text) { return text.toUtf8().toStdString(); }

// One message box as the user saw it, with the window's state behind it.
struct SeenBox {
  std::string text;
  QMessageBox::Icon icon;
  std::string title;
  bool ownedByWindow;
  std::string patchInfo;  // the patch-information line at that moment
  bool updateEnabled;
  bool operator==(const SeenBox&) const = default;
};

void PrintTo(const SeenBox& box, std::ostream* os) {
  *os << "{\"" << box.text << "\", icon " << static_cast<int>(box.icon) << ", title \"" << box.title
      << "\", " << (box.ownedByWindow ? "owned" : "no owner") << ", line \"" << box.patchInfo
      << "\", update " << (box.updateEnabled ? "enabled" : "disabled") << "}";
}

SeenBox Framework(std::string text, std::string patchInfo, bool updateEnabled) {
  return {std::move(text),      QMessageBox::Warning, kAppName, true,
          std::move(patchInfo), updateEnabled};
}

// Owned by the window like the framework's: a click on the window cannot
// put it behind.
SeenBox Applier(std::string text, std::string patchInfo) {
  return {std::move(text), QMessageBox::Critical, "", true, std::move(patchInfo), false};
}

// One folder chooser as the user saw it.
struct SeenChooser {
  std::string title;
  bool ownedByWindow;
  bool directoriesOnly;
  bool operator==(const SeenChooser&) const = default;
};

void PrintTo(const SeenChooser& chooser, std::ostream* os) {
  *os << "{\"" << chooser.title << "\", " << (chooser.ownedByWindow ? "owned" : "no owner") << ", "
      << (chooser.directoriesOnly ? "directories only" : "files too") << "}";
}

// Plays the user: answers every message box with OK, recording it, picks
// the folder it is told to in the folder chooser (or cancels it), and runs
// the user's actions once the updater's window is on screen.
class User {
 public:
  using Actions = std::function<void(ui::QtDialogHost&, QDialog&)>;

  User(ui::QtDialogHost& host, Actions actions) : m_host(host), m_actions(std::move(actions)) {
    QObject::connect(&m_poll, &QTimer::timeout, [this] { Poll(); });
    m_poll.start(5);
    // A window that never closes would hang the test run.
    QObject::connect(&m_watchdog, &QTimer::timeout, [] {
      std::fputs("the updater window did not finish; giving up\n", stderr);
      std::abort();
    });
    m_watchdog.setSingleShot(true);
    m_watchdog.start(60000);
  }

  const std::vector<SeenBox>& Boxes() const { return m_boxes; }
  // For each box of a window that has 修复: whether it could be pressed.
  const std::vector<bool>& RepairEnabledAtBoxes() const { return m_repairEnabled; }
  // Where each box stood: its centre less the centre of the screen.
  const std::vector<QPoint>& BoxOffsets() const { return m_boxOffsets; }
  // Every text on the buttons and labels of the boxes and choosers.
  const QStringList& QtTexts() const { return m_qtTexts; }
  const std::vector<SeenChooser>& Choosers() const { return m_choosers; }
  // The game-information line behind each box.
  const std::vector<std::string>& GameLines() const { return m_gameLines; }
  bool SawWindow() const { return m_sawWindow; }
  // The folder picked in the next chooser; none cancels it.
  void WillChoose(std::optional<fs::path> folder) { m_folder = std::move(folder); }

 private:
  void Poll() {
    QWidget* modal = QApplication::activeModalWidget();
    QDialog* window = m_host.Window();
    if (auto* box = qobject_cast<QMessageBox*>(modal); box != nullptr && box->isVisible()) {
      SeenBox seen{Text(box->text()),
                   box->icon(),
                   Text(box->windowTitle()),
                   window != nullptr && box->parentWidget() == window,
                   "",
                   false};
      std::string gameInfo;
      if (window != nullptr) {
        seen.patchInfo = Text(qobject_cast<QLabel*>(m_host.Item(IDC_PATCH_INFO))->text());
        seen.updateEnabled = m_host.Item(IDOK)->isEnabled();
        gameInfo = Text(qobject_cast<QLabel*>(m_host.Item(IDC_GAME_INFO))->text());
        if (QWidget* repair = m_host.Item(IDC_REPAIR); repair != nullptr) {
          m_repairEnabled.push_back(repair->isEnabled());
        }
      }
      m_boxes.push_back(seen);
      m_gameLines.push_back(gameInfo);
      m_boxOffsets.push_back(box->frameGeometry().center() - ScreenCentre());
      CollectTexts(*box);
      QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
      return;
    }
    if (auto* chooser = qobject_cast<QFileDialog*>(modal);
        chooser != nullptr && chooser->isVisible()) {
      m_choosers.push_back({Text(chooser->windowTitle()),
                            window != nullptr && chooser->parentWidget() == window,
                            chooser->fileMode() == QFileDialog::Directory &&
                                chooser->testOption(QFileDialog::ShowDirsOnly)});
      CollectTexts(*chooser);
      if (m_folder) {
        chooser->selectFile(QString::fromStdString(m_folder->string()));
        static_cast<QDialog*>(chooser)->accept();  // as the Choose button does
      } else {
        chooser->reject();
      }
      return;
    }
    if (!m_sawWindow && window != nullptr && modal == window && window->isVisible()) {
      m_sawWindow = true;
      // Outside this timer's slot, so that boxes opened by the actions are
      // answered by later polls.
      QMetaObject::invokeMethod(
          window, [this, window] { m_actions(m_host, *window); }, Qt::QueuedConnection);
    }
  }

  static QPoint ScreenCentre() {
    return QGuiApplication::primaryScreen()->availableGeometry().center();
  }

  void CollectTexts(QWidget& widget) {
    for (QAbstractButton* button : widget.findChildren<QAbstractButton*>())
      if (!button->text().isEmpty()) m_qtTexts << button->text();
    for (QLabel* label : widget.findChildren<QLabel*>())
      if (!label->text().isEmpty()) m_qtTexts << label->text();
  }

  ui::QtDialogHost& m_host;
  Actions m_actions;
  QTimer m_poll;
  QTimer m_watchdog;
  std::vector<SeenBox> m_boxes;
  std::vector<std::string> m_gameLines;
  std::vector<bool> m_repairEnabled;
  std::vector<QPoint> m_boxOffsets;
  QStringList m_qtTexts;
  std::vector<SeenChooser> m_choosers;
  std::optional<fs::path> m_folder;
  bool m_sawWindow = false;
};

// Holds a presence marker in another process, as the game's runner or a
// second installer would, until destroyed.
class MarkerHolder {
 public:
  MarkerHolder(const char* name, const fs::path& runtimeDir) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(runtimeDir));
    m_process.setProcessEnvironment(environment);
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.start(QStringLiteral(VELMORA_PATCH_BINARY),
                    {QStringLiteral("hold-marker"), QString::fromLatin1(name)});
    QByteArray output;
    while (!output.contains("holding") && m_process.waitForReadyRead(10000)) {
      output += m_process.readAll();
    }
    m_held = output.contains("holding");
  }
  ~MarkerHolder() {
    m_process.closeWriteChannel();
    if (!m_process.waitForFinished(10000)) {
      m_process.kill();
      m_process.waitForFinished();
    }
  }
  MarkerHolder(const MarkerHolder&) = delete;
  MarkerHolder& operator=(const MarkerHolder&) = delete;

  bool Held() const { return m_held; }

 private:
  QProcess m_process;
  bool m_held = false;
};

class QtUpdaterWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velmora-qt-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    m_root = pattern;
    m_runtimeDir = m_root / "run";
    fs::create_directory(m_runtimeDir);
    fs::permissions(m_runtimeDir, fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_EQ(setenv("XDG_RUNTIME_DIR", m_runtimeDir.c_str(), 1), 0);
    qputenv("QT_QPA_PLATFORM", "offscreen");

    m_gameDir = m_root / "Velmora";
    demo::WriteDemoGame(m_gameDir);
    // The updater starts on the current directory.
    m_savedCwd = fs::current_path();
    fs::current_path(m_gameDir);
    m_gameDirShown = fs::current_path().string();

    m_app = std::make_unique<QApplication>(m_argc, m_argv);
    // Qt's own chooser, whatever desktop the tests run on, so that the
    // test can pick a folder in it.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
  }

  void TearDown() override {
    m_app.reset();
    std::error_code ignored;
    fs::current_path(m_savedCwd, ignored);
    fs::remove_all(m_root, ignored);
  }

  // Runs the whole program on the Qt host, with the user's actions.
  // keys: those of a keyed build.
  std::vector<SeenBox> RunUpdater(User::Actions actions, bool* sawWindow = nullptr,
                                  std::vector<SeenChooser>* choosers = nullptr,
                                  std::optional<fs::path> folder = std::nullopt,
                                  std::function<void(const User&)> afterwards = nullptr,
                                  PublisherKeys keys = {}) {
    ui::QtDialogHost host(IDR_MAINFRAME);
    User user(host, std::move(actions));
    user.WillChoose(std::move(folder));
    if (m_feed) {
      velmora::RunUpdater(host, ApplyOptions(std::move(keys), 0, {}), *m_feed);
    } else {
      velmora::RunUpdater(host, ApplyOptions(std::move(keys), 0, {}));
    }
    if (sawWindow != nullptr) *sawWindow = user.SawWindow();
    if (choosers != nullptr) *choosers = user.Choosers();
    if (afterwards) afterwards(user);
    EXPECT_FALSE(host.HasWindow());
    return user.Boxes();
  }

  // The window as the updater opens it on the demo game.
  void ExpectOpeningWindow(ui::QtDialogHost& host, QDialog& window) {
    EXPECT_EQ(Text(window.windowTitle()), "Velmora 更新程序");
    EXPECT_EQ(window.minimumSize(), window.maximumSize());  // not resizable

    auto* update = qobject_cast<QPushButton*>(host.Item(IDOK));
    auto* exit = qobject_cast<QPushButton*>(host.Item(IDCANCEL));
    auto* dir = qobject_cast<QLineEdit*>(host.Item(IDC_GAME_DIR));
    auto* browse = qobject_cast<QPushButton*>(host.Item(IDC_BROWSE));
    auto* gameInfo = qobject_cast<QLabel*>(host.Item(IDC_GAME_INFO));
    auto* patchInfo = qobject_cast<QLabel*>(host.Item(IDC_PATCH_INFO));
    auto* original = qobject_cast<QRadioButton*>(host.Item(IDC_MODE_ORIGINAL));
    auto* patched = qobject_cast<QRadioButton*>(host.Item(IDC_MODE_PATCHED));
    ASSERT_TRUE(update && exit && dir && browse && gameInfo && patchInfo && original && patched);

    EXPECT_EQ(Text(update->text()), "更新");
    EXPECT_EQ(Text(exit->text()), "退出");
    EXPECT_EQ(Text(browse->text()), "...");
    EXPECT_EQ(Text(dir->text()), m_gameDirShown);
    EXPECT_TRUE(dir->isReadOnly());
    EXPECT_EQ(Text(gameInfo->text()), "你当前版本是 1.2.5");
    EXPECT_EQ(Text(patchInfo->text()), "");
    EXPECT_EQ(Text(original->text()),
              "我的客户端是原始版本，我已下载了所有的补丁，我要更新至最新版本。");
    EXPECT_EQ(Text(patched->text()),
              "我的客户端非原始版本，我已下载了需要的补丁，我要更新至最新版本。");
    EXPECT_FALSE(original->isEnabled());
    EXPECT_FALSE(original->isChecked());
    EXPECT_TRUE(patched->isEnabled());
    EXPECT_TRUE(patched->isChecked());
    EXPECT_TRUE(update->isEnabled());
    EXPECT_TRUE(update->isDefault());
    EXPECT_EQ(window.focusWidget(), update);

    // Labels by their text: the directory label and the four-line hint.
    QLabel* dirLabel = nullptr;
    QLabel* hint = nullptr;
    for (QLabel* label : window.findChildren<QLabel*>()) {
      if (Text(label->text()) == "<<Velmora>> 目录：") dirLabel = label;
      if (label->text().startsWith(QStringLiteral("提示："))) hint = label;
    }
    ASSERT_TRUE(dirLabel && hint);
    EXPECT_EQ(Text(hint->text()),
              "提示：\n1.请将本更新程序放至游戏安装目录，\n"
              "2.请将下载好的补丁放入游戏安装目录中的var\\kiv\\目录，\n"
              "3.原始版本指版本号最后一个数字为0，如：1.1.0, 1.2.0, 1.3.0");

    // Top to bottom: directory label, field with "..." at its right, game
    // line, patch line, the two radio buttons, the hint, then the buttons
    // side by side.
    const QRect g = dir->geometry();
    EXPECT_LT(dirLabel->geometry().bottom(), g.top());
    EXPECT_GT(browse->geometry().left(), g.right());
    EXPECT_LT(qAbs(browse->geometry().center().y() - g.center().y()), 3);
    EXPECT_LT(g.bottom(), gameInfo->geometry().top());
    EXPECT_LT(gameInfo->geometry().bottom(), patchInfo->geometry().top());
    EXPECT_LT(patchInfo->geometry().bottom(), original->geometry().top());
    EXPECT_LT(original->geometry().bottom(), patched->geometry().top());
    EXPECT_LT(patched->geometry().bottom(), hint->geometry().top());
    EXPECT_LT(hint->geometry().bottom(), update->geometry().top());
    EXPECT_EQ(update->geometry().top(), exit->geometry().top());
    EXPECT_LT(update->geometry().right(), exit->geometry().left());
    EXPECT_TRUE(window.rect().contains(exit->geometry()));
    EXPECT_TRUE(window.rect().contains(browse->geometry()));

    // 100 dialog units between the buttons' left edges, in the dialog
    // font's units.
    const ui::DialogBaseUnits units = ui::QtDialogHost::BaseUnits(window.font());
    EXPECT_EQ(exit->geometry().left() - update->geometry().left(),
              units.ToPixelsX(163) - units.ToPixelsX(63));
    EXPECT_EQ(window.width(), units.ToPixelsX(283));
    EXPECT_EQ(window.height(), units.ToPixelsY(203));
  }

  std::string PatchInfo(ui::QtDialogHost& host) {
    return Text(qobject_cast<QLabel*>(host.Item(IDC_PATCH_INFO))->text());
  }

  int m_argc = 1;
  char m_arg0[32] = "velmora_qt_tests";
  char* m_argv[2] = {m_arg0, nullptr};
  fs::path m_root, m_runtimeDir, m_gameDir, m_savedCwd;
  std::string m_gameDirShown;
  std::unique_ptr<QApplication> m_app;
  std::optional<FeedSettings> m_feed;  // the release feed the window reads
};

TEST_F(QtUpdaterWindowTest, EnterAppliesBothPackagesAndReportsSuccess) {
  std::string lineAfter;
  bool updateAfter = true;
  const User::Actions actions = [&](ui::QtDialogHost& host, QDialog& window) {
    ExpectOpeningWindow(host, window);
    // Enter on the focused default button starts the run; it has ended,
    // with every box answered, when the key press returns.
    QTest::keyClick(window.focusWidget(), Qt::Key_Return);
    lineAfter = PatchInfo(host);
    updateAfter = host.Item(IDOK)->isEnabled();
    QTest::keyClick(window.focusWidget(), Qt::Key_Escape);
  };
  std::vector<std::string> gameLines;
  const std::vector<SeenBox> boxes =
      RunUpdater(actions, nullptr, nullptr, std::nullopt,
                 [&](const User& user) { gameLines = user.GameLines(); });
  // The version line is read again from the settings file before the
  // closing box: it never contradicts the patch line.
  EXPECT_EQ(gameLines, (std::vector<std::string>{"你当前版本是 1.2.5", "你当前版本是 1.2.7"}));

  EXPECT_EQ(boxes, (std::vector<SeenBox>{
                       Framework("请确认游戏不在运行!", "", false),
                       Framework("更新成功!", "成功更新到 1.2.7", false),
                   }));
  EXPECT_EQ(lineAfter, "成功更新到 1.2.7");
  EXPECT_FALSE(updateAfter);
  EXPECT_EQ(test::DemoGameFiles(m_gameDir), demo::UpdatedDemoGameFiles());
}

// A build that can repair: 修复 between 更新 and 退出, laid out like them;
// it checks the game against the published tree of its version, fetches
// what is damaged from nginx, and says what it repaired.
TEST_F(QtUpdaterWindowTest, RepairButtonMendsADamagedFileFromTheReleaseFolder) {
  test::TestWeb web;
  const fs::path tree = m_root / "published";
  fs::copy(m_gameDir, tree, fs::copy_options::recursive);
  std::array<std::uint8_t, signature::kSeedSize> seed{};
  seed.fill(5);
  const SecretKey key = SecretKey::FromSeed(seed);
  tool::TreePublishOptions options;
  options.game = "velmora";
  tool::PublishTrees(web.Root().string(), {tree.string()}, key, options);
  GameRepairRequest repair;
  repair.feedUrl = web.Url();
  repair.keys = PublisherKeys({key.Public()});
  repair.game = "velmora";
  repair.threads = 2;

  fs::path damaged;
  for (const auto& entry : fs::recursive_directory_iterator(m_gameDir)) {
    if (entry.is_regular_file() && entry.path().extension() != ".ini" &&
        entry.path().parent_path().filename() != "kiv") {
      damaged = entry.path();
      break;
    }
  }
  ASSERT_FALSE(damaged.empty());
  const std::string name = damaged.lexically_relative(m_gameDir).generic_string();
  test::WriteAll(damaged, "damaged by hand");
  const auto published = test::DemoGameFiles(tree);

  std::string lineAfter;
  bool repairAfter = false;
  ui::QtDialogHost host(IDR_MAINFRAME);
  User user(host, [&](ui::QtDialogHost& host, QDialog& window) {
    auto* update = host.Item(IDOK);
    auto* repairButton = qobject_cast<QPushButton*>(host.Item(IDC_REPAIR));
    auto* exit = host.Item(IDCANCEL);
    ASSERT_TRUE(repairButton != nullptr);
    EXPECT_EQ(Text(repairButton->text()), "修复");
    const ui::DialogBaseUnits units = ui::QtDialogHost::BaseUnits(window.font());
    EXPECT_EQ(repairButton->geometry().top(), update->geometry().top());
    EXPECT_EQ(repairButton->geometry().size(), update->geometry().size());
    // 83 dialog units from each left edge to the next, as 33 from the
    // dialog's edge to the first.
    EXPECT_EQ(update->geometry().left(), units.ToPixelsX(33));
    EXPECT_EQ(repairButton->geometry().left(), units.ToPixelsX(116));
    EXPECT_EQ(exit->geometry().left(), units.ToPixelsX(199));
    QTest::mouseClick(repairButton, Qt::LeftButton);
    lineAfter = PatchInfo(host);
    repairAfter = repairButton->isEnabled();
    window.close();
  });
  FeedSettings feed;
  feed.url = repair.feedUrl;
  feed.keys = repair.keys;
  feed.game = repair.game;
  velmora::RunUpdater(host, ApplyOptions({}, 0, {}), feed);
  EXPECT_EQ(user.Boxes(), (std::vector<SeenBox>{Framework("修复成功!\n已修复1个游戏文件：\n" + name,
                                                          "已修复1个游戏文件", false)}));
  EXPECT_EQ(lineAfter, "已修复1个游戏文件");
  EXPECT_TRUE(repairAfter);
  EXPECT_EQ(test::DemoGameFiles(m_gameDir), published);
}

// In a window that can repair, 修复 is greyed while an update runs, as the
// other controls that would start work or change its inputs are, and given
// back once the run is over.
TEST_F(QtUpdaterWindowTest, RepairButtonIsGreyedWhileAnUpdateRuns) {
  test::TestWeb web;
  const fs::path tree = m_root / "published";
  fs::copy(m_gameDir, tree, fs::copy_options::recursive);
  std::array<std::uint8_t, signature::kSeedSize> seed{};
  seed.fill(6);
  const SecretKey key = SecretKey::FromSeed(seed);
  tool::TreePublishOptions options;
  options.game = "velmora";
  tool::PublishTrees(web.Root().string(), {tree.string()}, key, options);

  bool repairAfter = false;
  ui::QtDialogHost host(IDR_MAINFRAME);
  User user(host, [&](ui::QtDialogHost& host, QDialog& window) {
    ASSERT_TRUE(host.Item(IDC_REPAIR) != nullptr);
    EXPECT_TRUE(host.Item(IDC_REPAIR)->isEnabled());
    QTest::mouseClick(host.Item(IDOK), Qt::LeftButton);
    repairAfter = host.Item(IDC_REPAIR)->isEnabled();
    window.close();
  });
  FeedSettings feed;
  feed.url = web.Url();
  feed.keys = PublisherKeys({key.Public()});
  feed.game = "velmora";
  velmora::RunUpdater(host, ApplyOptions({}, 0, {}), feed);
  ASSERT_FALSE(user.Boxes().empty());
  EXPECT_EQ(user.Boxes().back().text, "更新成功!");
  EXPECT_EQ(user.RepairEnabledAtBoxes(), std::vector<bool>(user.Boxes().size(), false));
  EXPECT_TRUE(repairAfter);
  EXPECT_EQ(test::DemoGameFiles(m_gameDir), demo::UpdatedDemoGameFiles());
}

TEST_F(QtUpdaterWindowTest, RunningGameRefusesWithoutTouchingFiles) {
  MarkerHolder runner(kRunnerMarker, m_runtimeDir);
  ASSERT_TRUE(runner.Held());
  const auto before = test::DemoGameFiles(m_gameDir);
  std::string lineAfter = "?";
  bool updateAfter = false;
  const std::vector<SeenBox> boxes = RunUpdater([&](ui::QtDialogHost& host, QDialog& window) {
    ExpectOpeningWindow(host, window);
    QTest::mouseClick(host.Item(IDOK), Qt::LeftButton);
    lineAfter = PatchInfo(host);
    updateAfter = host.Item(IDOK)->isEnabled();
    window.close();  // the close box
  });

  EXPECT_EQ(boxes, (std::vector<SeenBox>{
                       Framework("请确认游戏不在运行!", "", false),
                       Framework("请退出正在运行的游戏才可以正确更新。", "", false),
                   }));
  EXPECT_EQ(lineAfter, "");
  EXPECT_TRUE(updateAfter);
  EXPECT_EQ(test::DemoGameFiles(m_gameDir), before);
}

TEST_F(QtUpdaterWindowTest, RejectedPackageShowsApplierBoxThenFailure) {
  // The second package is no package at all.
  test::WriteAll(m_gameDir / "var/kiv/patch1.2.7.vlmr", "this is not a package");
  std::string lineAfter;
  bool updateAfter = false;
  const std::vector<SeenBox> boxes = RunUpdater([&](ui::QtDialogHost& host, QDialog& window) {
    QTest::mouseClick(host.Item(IDOK), Qt::LeftButton);
    lineAfter = PatchInfo(host);
    updateAfter = host.Item(IDOK)->isEnabled();
    QTest::mouseClick(host.Item(IDCANCEL), Qt::LeftButton);
    EXPECT_FALSE(window.isVisible());
  });

  EXPECT_EQ(boxes, (std::vector<SeenBox>{
                       Framework("请确认游戏不在运行!", "", false),
                       Applier("patch1.2.7.vlmr不是合法的更新文件!", "正在更新 patch1.2.7.vlmr"),
                       Framework("更新失败!", "更新patch1.2.7.vlmr失败!", false),
                   }));
  EXPECT_EQ(lineAfter, "更新patch1.2.7.vlmr失败!");
  EXPECT_TRUE(updateAfter);
}

// A format-2 package goes through the same window: a delta of an installed
// file, a whole new file and the settings file, applied all at once.
TEST_F(QtUpdaterWindowTest, DeltaPackageIsAppliedLikeAnyOther) {
  fs::remove(m_gameDir / "var/kiv/patch1.2.7.vlmr");
  const std::string readme = test::ReadAll(m_gameDir / "readme.txt");
  const std::string newReadme = readme + "1.2.6 a delta package\n";
  std::string settings = test::ReadAll(m_gameDir / "var/kiv/update.ini");
  settings.replace(settings.find("1.2.5"), 5, "1.2.6");
  const auto bytes = [](const std::string& text) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                         text.size());
  };
  const ByteVector package = Package2Writer(PackedVersion::FromParts(1, 2, 6))
                                 .Delta("readme.txt", bytes(readme), bytes(newReadme),
                                        package::MatchDelta(bytes(readme), bytes(newReadme), {}))
                                 .File("data/notes.txt", bytes("notes"))
                                 .File("var/kiv/update.ini", bytes(settings))
                                 .Build();
  test::WriteAll(m_gameDir / "var/kiv/patch1.2.6.vlmr",
                 std::string(package.begin(), package.end()));

  const std::vector<SeenBox> boxes = RunUpdater([&](ui::QtDialogHost& host, QDialog& window) {
    QTest::mouseClick(host.Item(IDOK), Qt::LeftButton);
    EXPECT_EQ(PatchInfo(host), "成功更新到 1.2.6");
    QTest::mouseClick(host.Item(IDCANCEL), Qt::LeftButton);
    EXPECT_FALSE(window.isVisible());
  });
  EXPECT_EQ(boxes, (std::vector<SeenBox>{
                       Framework("请确认游戏不在运行!", "", false),
                       Framework("更新成功!", "成功更新到 1.2.6", false),
                   }));
  EXPECT_EQ(test::ReadAll(m_gameDir / "readme.txt"), newReadme);
  EXPECT_EQ(test::ReadAll(m_gameDir / "data/notes.txt"), "notes");
  EXPECT_EQ(test::ReadAll(m_gameDir / "var/kiv/update.ini"), settings);
}

TEST_F(QtUpdaterWindowTest, KeyedBuildRefusesAnUnsignedPackageBeforeTouchingAFile) {
  std::array<std::uint8_t, signature::kSeedSize> seed;
  seed.fill(7);
  const PublisherKeys keys({SecretKey::FromSeed(seed).Public()});
  const auto before = test::DemoGameFiles(m_gameDir);
  const std::vector<SeenBox> boxes = RunUpdater(
      [&](ui::QtDialogHost& host, QDialog&) {
        QTest::mouseClick(host.Item(IDOK), Qt::LeftButton);
        QTest::mouseClick(host.Item(IDCANCEL), Qt::LeftButton);
      },
      nullptr, nullptr, std::nullopt, nullptr, keys);

  EXPECT_EQ(boxes, (std::vector<SeenBox>{
                       Framework("请确认游戏不在运行!", "", false),
                       Applier("patch1.2.6.vlmr没有有效的发行者签名!", "正在更新 patch1.2.6.vlmr"),
                       Framework("更新失败!", "更新patch1.2.6.vlmr失败!", false),
                   }));
  EXPECT_EQ(test::DemoGameFiles(m_gameDir), before);
}

TEST_F(QtUpdaterWindowTest, SecondInstallerIsRefusedBeforeAnyWindow) {
  MarkerHolder installer(kInstallerMarker, m_runtimeDir);
  ASSERT_TRUE(installer.Held());
  bool sawWindow = true;
  const std::vector<SeenBox> boxes = RunUpdater([](ui::QtDialogHost&, QDialog&) {}, &sawWindow);
  EXPECT_FALSE(sawWindow);
  EXPECT_EQ(boxes, (std::vector<SeenBox>{
                       {"更新程序正在运行，同时只能运行一个更新程序。", QMessageBox::Warning,
                        kAppName, false, "", false},
                   }));
}

TEST_F(QtUpdaterWindowTest, FolderWithoutVersionThenGameChosenWithBrowse) {
  fs::current_path(m_root);  // no settings file here
  const std::string chosen = m_gameDir.string();
  std::string dirAfter = "?";
  std::string gameInfoAfter = "?";
  bool patchedAfter = false;
  std::vector<SeenChooser> choosers;
  const std::vector<SeenBox> boxes = RunUpdater(
      [&](ui::QtDialogHost& host, QDialog& window) {
        auto* dir = qobject_cast<QLineEdit*>(host.Item(IDC_GAME_DIR));
        auto* gameInfo = qobject_cast<QLabel*>(host.Item(IDC_GAME_INFO));
        EXPECT_EQ(Text(dir->text()), "");
        EXPECT_EQ(Text(gameInfo->text()), "");
        QTest::mouseClick(host.Item(IDC_BROWSE), Qt::LeftButton);
        dirAfter = Text(dir->text());
        gameInfoAfter = Text(gameInfo->text());
        patchedAfter = qobject_cast<QRadioButton*>(host.Item(IDC_MODE_PATCHED))->isChecked();
        QTest::mouseClick(host.Item(IDCANCEL), Qt::LeftButton);
        EXPECT_FALSE(window.isVisible());
      },
      nullptr, &choosers, m_gameDir);

  // The load at start-up reports before the window is first shown.
  EXPECT_EQ(boxes,
            (std::vector<SeenBox>{Framework(
                "你所选择的目录没找到版本信息，请确定在该目录的update.ini文件中有正确的版本信息！",
                "", true)}));
  EXPECT_EQ(choosers, (std::vector<SeenChooser>{{"请选<<Velmora>>所在的文件夹：", true, true}}));
  EXPECT_EQ(dirAfter, chosen);
  EXPECT_EQ(gameInfoAfter, "你当前版本是 1.2.5");
  EXPECT_TRUE(patchedAfter);
}

// The window, the box at start-up (shown while the window is still
// hidden) and the boxes of a run all stand in the middle of the screen.
TEST_F(QtUpdaterWindowTest, WindowAndBoxesAreCentredOnTheScreen) {
  fs::current_path(m_root);  // no settings file here: a box at start-up
  QPoint windowOffset(999, 999);
  std::vector<QPoint> offsets;
  RunUpdater(
      [&](ui::QtDialogHost& host, QDialog& window) {
        windowOffset = window.frameGeometry().center() -
                       QGuiApplication::primaryScreen()->availableGeometry().center();
        QTest::mouseClick(host.Item(IDOK), Qt::LeftButton);  // "请先选择游戏目录"
        window.close();
      },
      nullptr, nullptr, std::nullopt, [&](const User& user) { offsets = user.BoxOffsets(); });
  EXPECT_LE(windowOffset.manhattanLength(), 2);
  ASSERT_EQ(offsets.size(), 2u);
  for (const QPoint& offset : offsets) {
    EXPECT_LE(offset.manhattanLength(), 2) << offset.x() << "," << offset.y();
  }
}

// Counts the paint events of the widgets of one window from a moment on.
class PaintCounter : public QObject {
 public:
  explicit PaintCounter(QWidget& window) : m_window(window) { qApp->installEventFilter(this); }
  ~PaintCounter() override { qApp->removeEventFilter(this); }
  void Reset() { m_painted.clear(); }
  bool Painted(QWidget* widget) const { return m_painted.contains(widget); }

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    auto* widget = qobject_cast<QWidget*>(object);
    if (event->type() == QEvent::Paint && widget != nullptr && widget->window() == &m_window)
      m_painted.insert(widget);
    // A box closing: what counts is drawn after this.
    if (event->type() == QEvent::Hide && qobject_cast<QMessageBox*>(object) != nullptr) Reset();
    return false;
  }

 private:
  QWidget& m_window;
  QSet<QWidget*> m_painted;
};

// Calls back on each paint event of one widget.
class PaintWatch : public QObject {
 public:
  PaintWatch(QWidget& widget, std::function<void()> onPaint)
      : m_widget(widget), m_onPaint(std::move(onPaint)) {
    m_widget.installEventFilter(this);
  }
  ~PaintWatch() override { m_widget.removeEventFilter(this); }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) m_onPaint();
    return false;
  }

 private:
  QWidget& m_widget;
  std::function<void()> m_onPaint;
};

// Whatever a closed box covered is drawn again before the work goes on:
// the radio buttons and the Exit button have been painted since the
// reminder box closed when the first package starts (its line is drawn at
// once), and since the last box closed when the run is over.
TEST_F(QtUpdaterWindowTest, WholeWindowIsRedrawnWhenEachBoxCloses) {
  std::vector<bool> redrawnBeforeWork;
  bool redrawnAtEnd = false;
  RunUpdater([&](ui::QtDialogHost& host, QDialog& window) {
    PaintCounter counter(window);
    QWidget* patched = host.Item(IDC_MODE_PATCHED);
    QWidget* exit = host.Item(IDCANCEL);
    auto* line = qobject_cast<QLabel*>(host.Item(IDC_PATCH_INFO));
    {
      PaintWatch watch(*line, [&] {
        if (line->text() == QStringLiteral("正在更新 patch1.2.6.vlmr") && redrawnBeforeWork.empty())
          redrawnBeforeWork.push_back(counter.Painted(patched) && counter.Painted(exit));
      });
      QTest::mouseClick(host.Item(IDOK), Qt::LeftButton);
    }
    redrawnAtEnd = counter.Painted(patched) && counter.Painted(exit);
    window.close();
  });
  EXPECT_EQ(redrawnBeforeWork, std::vector<bool>{true});
  EXPECT_TRUE(redrawnAtEnd);
}

// A package whose work takes seconds without a word from the decoder: a
// MODI section of many one-byte writes. The window goes on handling its
// events throughout; Exit, Esc and the close box do nothing meanwhile and
// the update completes.
TEST_F(QtUpdaterWindowTest, WindowAnswersThroughALongUpdateAndExitWaitsForIt) {
  constexpr std::uint32_t kWrites = 500000;
  test::WriteAll(m_gameDir / "data/big.dat", std::string(2 * kWrites, '\0'));
  const std::vector<Chunk> writes(kWrites, Chunk{1, Bytes("Z")});
  PackageWriter slow(PackedVersion::FromParts(1, 2, 6));
  slow.Lzo1x();
  demo::AddFilesOf126(slow);
  slow.Modify("data/big.dat", 2 * kWrites, writes)
      .Add("var/kiv/update.ini", Bytes(demo::Settings("1.2.6")))
      .WriteFile((m_gameDir / "var/kiv/patch1.2.6.vlmr").string());

  struct DuringRun {
    int ticks = 0;
    std::chrono::steady_clock::duration longestGap{};
    bool inputsGreyed = true;
    bool windowStayed = true;
    bool folderTextSelected = false;
    std::string line;
  } during;
  std::string lineAfter;
  bool exitAfter = false;
  bool browseAfter = false;
  const std::vector<SeenBox> boxes = RunUpdater([&](ui::QtDialogHost& host, QDialog& window) {
    QWidget* update = host.Item(IDOK);
    QTimer tick;
    auto last = std::chrono::steady_clock::now();
    QObject::connect(&tick, &QTimer::timeout, [&] {
      // Only while the package is applied: no box open, the line naming it.
      if (QApplication::activeModalWidget() != &window ||
          PatchInfo(host).rfind("正在更新 patch1.2.6.vlmr", 0) != 0) {
        last = std::chrono::steady_clock::now();
        return;
      }
      const auto now = std::chrono::steady_clock::now();
      if (during.ticks > 0) during.longestGap = std::max(during.longestGap, now - last);
      last = now;
      ++during.ticks;
      during.line = PatchInfo(host);
      for (int id : {IDC_BROWSE, IDC_MODE_PATCHED, IDCANCEL, IDOK})
        if (host.Item(id)->isEnabled()) during.inputsGreyed = false;
      if (static_cast<QLineEdit*>(host.Item(IDC_GAME_DIR))->hasSelectedText())
        during.folderTextSelected = true;
      // Exit, Esc, the close box and "...", as a player would try them.
      QTest::mouseClick(host.Item(IDCANCEL), Qt::LeftButton);
      QTest::keyClick(&window, Qt::Key_Escape);
      window.close();
      QTest::mouseClick(host.Item(IDC_BROWSE), Qt::LeftButton);
      if (!window.isVisible()) during.windowStayed = false;
    });
    tick.start(20);
    QTest::mouseClick(update, Qt::LeftButton);
    tick.stop();
    lineAfter = PatchInfo(host);
    exitAfter = host.Item(IDCANCEL)->isEnabled();
    browseAfter = host.Item(IDC_BROWSE)->isEnabled();
    QTest::mouseClick(host.Item(IDCANCEL), Qt::LeftButton);
  });

  EXPECT_EQ(boxes, (std::vector<SeenBox>{
                       Framework("请确认游戏不在运行!", "", false),
                       Framework("更新成功!", "成功更新到 1.2.7", false),
                   }));
  // A second without events would already be felt; the system calls a
  // window hung after five.
  EXPECT_GT(during.ticks, 10);
  EXPECT_LT(during.longestGap, std::chrono::seconds(1));
  EXPECT_TRUE(during.inputsGreyed);
  EXPECT_TRUE(during.windowStayed);
  // The focus that leaves the greyed 更新 must not select the game folder.
  EXPECT_FALSE(during.folderTextSelected);
  EXPECT_EQ(lineAfter, "成功更新到 1.2.7");
  EXPECT_TRUE(exitAfter);
  EXPECT_TRUE(browseAfter);
  std::map<std::string, std::string> expected = demo::UpdatedDemoGameFiles();
  std::string big(2 * kWrites, '\0');
  for (std::size_t i = 1; i < big.size(); i += 2) big[i] = 'Z';
  expected["data/big.dat"] = big;
  EXPECT_EQ(test::DemoGameFiles(m_gameDir), expected);
}

// With a release feed and nothing in var/kiv/: the patch line shows the
// download, Exit during it stops it and closes the window with nothing of
// the game changed, and the next start resumes it and applies both.
TEST_F(QtUpdaterWindowTest, DownloadsFromTheFeedAndExitStopsTheDownload) {
  test::TestWeb web(test::NginxServer::Options{128 * 1024});
  const fs::path keys = VELMORA_TEST_KEYS_DIR;
  test::ScratchFolder work;
  PackageWriter first(PackedVersion::FromParts(1, 2, 6));
  first.Lzo1x();
  demo::AddFilesOf126(first);
  std::string big(1 << 20, '\0');
  std::uint32_t state = 1;
  for (char& byte : big) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  first.Add("data/big.bin", Bytes(big)).Add("var/kiv/update.ini", Bytes(demo::Settings("1.2.6")));
  first.WriteFile((work.Path() / "patch1.2.6.vlmr").string());
  fs::rename(m_gameDir / "var/kiv/patch1.2.7.vlmr", work.Path() / "patch1.2.7.vlmr");
  fs::remove(m_gameDir / "var/kiv/patch1.2.6.vlmr");
  for (const char* name : {"patch1.2.6.vlmr", "patch1.2.7.vlmr"}) {
    ASSERT_EQ(test::RunProgram(VELMORA_PATCH_BINARY,
                               {"sign", (work.Path() / name).string(), "--key",
                                (keys / "test-publisher.secret").string()},
                               work.Path())
                  .exitCode,
              0);
  }
  ASSERT_EQ(test::RunProgram(VELMORA_PATCH_BINARY,
                             {"publish", (web.Root() / "rel").string(), "--key",
                              (keys / "test-publisher.secret").string(),
                              (work.Path() / "patch1.2.6.vlmr").string(),
                              (work.Path() / "patch1.2.7.vlmr").string()},
                             work.Path())
                .exitCode,
            0);
  std::string problem;
  const PublicKey publisher =
      *ParsePublicKeyFile(test::ReadBytes(keys / "test-publisher.pub"), &problem);
  // The game's files; var/kiv/ but for the settings file left out.
  const auto gameFiles = [&] {
    std::map<std::string, std::string> files = test::DemoGameFiles(m_gameDir);
    std::erase_if(files, [](const auto& entry) {
      return entry.first.rfind("var/kiv/", 0) == 0 && entry.first != "var/kiv/update.ini";
    });
    return files;
  };
  const auto before = gameFiles();

  // The slow names of the server: the download takes seconds.
  m_feed = FeedSettings{web.SlowUrl("rel/"), PublisherKeys({publisher}), "velmora", web.CaFile()};
  std::string downloadLine;
  bool exitEnabled = false;
  std::vector<SeenBox> boxes = RunUpdater([&](ui::QtDialogHost& host, QDialog&) {
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
      const std::string line = PatchInfo(host);
      if (!downloadLine.empty() || line.rfind("正在下载 patch1.2.6.vlmr  ", 0) != 0) return;
      if (line.find("KB/s") == std::string::npos && line.find("MB/s") == std::string::npos) return;
      downloadLine = line;
      exitEnabled = host.Item(IDCANCEL)->isEnabled();
      QTest::mouseClick(host.Item(IDCANCEL), Qt::LeftButton);
    });
    tick.start(20);
    QTest::mouseClick(host.Item(IDOK), Qt::LeftButton);
  });
  EXPECT_EQ(boxes, (std::vector<SeenBox>{Framework("请确认游戏不在运行!", "", false)}));
  EXPECT_NE(downloadLine.find("%"), std::string::npos) << downloadLine;
  EXPECT_NE(downloadLine.find("还需 "), std::string::npos) << downloadLine;
  EXPECT_TRUE(exitEnabled);
  EXPECT_EQ(gameFiles(), before);
  EXPECT_FALSE(fs::exists(m_gameDir / "var/kiv/patch1.2.6.vlmr"));
  EXPECT_TRUE(fs::exists(m_gameDir / "var/kiv/patch1.2.6.vlmr.part"));

  // Started again, at full speed.
  m_feed->url = web.Url("rel/");
  boxes = RunUpdater([&](ui::QtDialogHost& host, QDialog&) {
    QTest::mouseClick(host.Item(IDOK), Qt::LeftButton);
    QTest::mouseClick(host.Item(IDCANCEL), Qt::LeftButton);
  });
  EXPECT_EQ(boxes, (std::vector<SeenBox>{
                       Framework("请确认游戏不在运行!", "", false),
                       Framework("更新成功!", "成功更新到 1.2.7", false),
                   }));
  std::map<std::string, std::string> expected = demo::UpdatedDemoGameFiles();
  expected["data/big.bin"] = big;
  EXPECT_TRUE(gameFiles() == expected);
  EXPECT_FALSE(fs::exists(m_gameDir / "var/kiv/patch1.2.6.vlmr.part"));
}

// Qt's own texts read Chinese on a machine of any locale: the OK button
// of every box and the buttons and labels of the folder chooser.
TEST_F(QtUpdaterWindowTest, QtsOwnTextsAreChinese) {
  QStringList texts;
  bool translated = false;
  RunUpdater(
      [&](ui::QtDialogHost& host, QDialog& window) {
        translated = host.HasChineseTranslations();
        QTest::mouseClick(host.Item(IDC_BROWSE), Qt::LeftButton);  // cancelled
        QTest::mouseClick(host.Item(IDOK), Qt::LeftButton);
        window.close();
      },
      nullptr, nullptr, std::nullopt, [&](const User& user) { texts = user.QtTexts(); });
  ASSERT_TRUE(translated) << "Qt's Chinese translations (qt6-translations-l10n) are missing";
  EXPECT_TRUE(texts.contains(QStringLiteral("确定"))) << Text(texts.join(QLatin1Char('|')));
  for (const char* english :
       {"OK", "Cancel", "Choose", "Look in:", "Directory:", "&Choose", "&Cancel", "&OK"})
    EXPECT_FALSE(texts.contains(QString::fromLatin1(english))) << english;
  // Whatever is left in Latin letters is a name, not a sentence of Qt's.
  for (const QString& text : texts) {
    if (text.contains(QRegularExpression(QStringLiteral("[A-Za-z]{4,}")))) {
      ADD_FAILURE() << "English text: " << Text(text);
    }
  }
}

}  // namespace
}  // namespace velmora
