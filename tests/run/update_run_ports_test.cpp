// CUpdateRun on its own, with ports that record every event in order: what
// each outcome tells the user and leaves behind, when the markers are
// opened and closed, and what the run hands the applier.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "run/update_run.h"
#include "support/run_test_support.h"
#include "doubles/recording_message_box.h"
#include "platform/file.h"

namespace velmora::test {
namespace {

// Every port call of one run, as one text each, in order.
class RecordingPorts final : public PackageApplierPort,
                             public RunningGameProbe,
                             public UpdateRunUser {
 public:
  // The one log for the whole run: RecordingFeed appends to it too, so the order of feed calls
  // against port calls can be compared in a single vector.
  std::vector<std::string> m_events;
  // The answer OpenMarkers gives. It is set before Run, since the run asks for it through the
  // port.
  bool m_gameRuns = false;
  // Build numbers alone, without the rest of the version, for which Apply reports failure. Empty
  // means that every package applies.
  std::set<std::uint32_t> m_failingBuilds;
  // Full copies of the steps, because the events keep only a step's name and could not show the
  // directory texts handed over.
  std::vector<PackageStep> m_steps;

  // What the applier reports while applying each package: done, total.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> m_progress;

  // Logs the call before it reports progress, so the reports that come back through
  // PackageProgress land after the "apply" entry. A build listed as failing still sends all its
  // reports first and returns false only afterwards. No file is opened, so a step can succeed
  // without a package on disk.
  bool Apply(const PackageStep& step, const PackageProgressHook& progress) override {
    m_steps.push_back(step);
    m_events.push_back("apply " + step.name);
    for (const auto& [done, total] : m_progress) progress(done, total);
    return m_failingBuilds.count(step.version.Build()) == 0;
  }
  // Logs the call whichever answer it gives. With true the expected order is "open markers", the
  // text to the user, then "close markers": the markers have to be closed on the refusal path as
  // well.
  bool OpenMarkers() override {
    m_events.push_back("open markers");
    return m_gameRuns;
  }
  void CloseMarkers() override { m_events.push_back("close markers"); }
  void Tell(const std::string& text) override { m_events.push_back("tell " + text); }
  // The display mode becomes a prefix of the entry, so a row checks the mode together with the
  // text. Everything other than kShow is logged as "keep".
  void SetStatus(const std::string& text, StatusDisplay display) override {
    m_events.push_back((display == StatusDisplay::kShow ? "show " : "keep ") + text);
  }
  void PackageStarting(const PackageStep& step) override {
    m_events.push_back("starting " + step.name);
  }
  // Keeps both numbers as they arrive, so a report that was scaled, dropped or merged on its way
  // from Apply would change the event list.
  void PackageProgress(std::uint64_t done, std::uint64_t total) override {
    m_events.push_back("progress " + std::to_string(done) + "/" + std::to_string(total));
  }
};

// One row of the table: the fields up to failing set the run up, those from outcome on are what it
// must produce. The mode is a plain integer so that a row can pass -1, which is no update mode.
// With gameDir false the scratch folder and its packages still exist, but the run gets an empty
// directory text.
struct OutcomeCase {
  const char* name;
  bool gameDir;
  std::int32_t mode;
  std::vector<std::uint32_t> present;  // builds of 1.2.x in var/kiv/
  bool gameRuns;
  std::set<std::uint32_t> failing;
  UpdateOutcome outcome;
  bool enabledAgain;
  // Where discovery ended, not what was applied. With 1.2.5 installed and 6, 7 and 8 present it is
  // 8, even if 7 then fails; with nothing newer it is the installed 5. It is empty when the run
  // ends before discovery.
  std::optional<std::uint32_t> lastBuild;     // of lastVersion
  // The last package that went in, or empty if none did. When 7 fails after 6 was applied it is 6,
  // while lastBuild is still 8.
  std::optional<std::uint32_t> appliedBuild;  // of lastApplied
  std::vector<std::string> events;
};

class UpdateRunOutcomeTest : public ::testing::TestWithParam<OutcomeCase> {};

// Runs one row against a fresh folder. The installed version is 1.2.5 throughout, so a patched run
// looks for build 6 first, while the kModeOriginal rows begin at build 1 regardless.
TEST_P(UpdateRunOutcomeTest, EventsAndResult) {
  const OutcomeCase& c = GetParam();
  ScratchFolder game;
  for (std::uint32_t build : c.present) WritePackage(game.Path(), V(1, 2, build));
  RecordingPorts ports;
  ports.m_gameRuns = c.gameRuns;
  ports.m_failingBuilds = c.failing;
  // The same object stands in for the applier, the probe and the user, which is what puts the
  // calls of all three into one ordered list.
  CUpdateRun run({c.gameDir ? game.Text() : std::string(), V(1, 2, 5), c.mode}, ports, ports,
                 ports);
  const UpdateResult result = run.Run();

  EXPECT_EQ(ports.m_events, c.events);
  EXPECT_EQ(result.outcome, c.outcome);
  EXPECT_EQ(result.UpdateEnabledAgain(), c.enabledAgain);
  // ASSERT rather than EXPECT: once both sides agree on holding a value, the dereference of
  // result.lastVersion below is valid. The same goes for lastApplied further down.
  ASSERT_EQ(result.lastVersion.has_value(), c.lastBuild.has_value());
  if (c.lastBuild) {
    EXPECT_EQ(*result.lastVersion, V(1, 2, *c.lastBuild));
  }
  ASSERT_EQ(result.lastApplied.has_value(), c.appliedBuild.has_value());
  if (c.appliedBuild) {
    EXPECT_EQ(*result.lastApplied, V(1, 2, *c.appliedBuild));
  }
}

// Written as the recorded event, with the "tell " prefix that Tell adds, so that it can be placed
// directly in an expected list.
const char* const kReminder = "tell 请确认游戏不在运行!";

// The first two rows have package 6 in place, so they end early because of the directory or the
// mode and not for lack of a package. Builds 3 and 5 are not newer than 1.2.5 and count as nothing
// found, whereas 7 without 6 counts as a gap. UpdateEnabledAgain is false just for the rows where
// nothing was found or everything was applied. The row's name becomes part of the test's name, so
// it must be unique and contain only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, UpdateRunOutcomeTest,
    ::testing::Values(
        OutcomeCase{"EmptyGameDirectory",
                    false,
                    kModePatched,
                    {6},
                    false,
                    {},
                    UpdateOutcome::kNoGameDirectory,
                    true,
                    std::nullopt,
                    std::nullopt,
                    {"tell 请先选择游戏目录"}},
        OutcomeCase{"NoUpdateMode",
                    true,
                    -1,
                    {6},
                    false,
                    {},
                    UpdateOutcome::kNoUpdateMode,
                    true,
                    std::nullopt,
                    std::nullopt,
                    {"tell 请选择更新方式"}},
        OutcomeCase{"NothingFound",
                    true,
                    kModePatched,
                    {3, 5},
                    false,
                    {},
                    UpdateOutcome::kNothingFound,
                    false,
                    5,
                    std::nullopt,
                    {"keep 没有发现patch1.2.6.vlmr", "tell 没有发现patch1.2.6.vlmr"}},
        OutcomeCase{"GapBeforeTheFirst",
                    true,
                    kModePatched,
                    {7},
                    false,
                    {},
                    UpdateOutcome::kStoppedAtGap,
                    true,
                    5,
                    std::nullopt,
                    {"keep 没有发现patch1.2.6.vlmr",
                     "tell 没有发现patch1.2.6.vlmr，patch1.2.7.vlmr没有安装。\n"
                     "请先下载缺少的补丁，再更新一次。"}},
        OutcomeCase{"GameRunning",
                    true,
                    kModePatched,
                    {6},
                    true,
                    {},
                    UpdateOutcome::kGameRunning,
                    true,
                    6,
                    std::nullopt,
                    {kReminder, "open markers", "tell 请退出正在运行的游戏才可以正确更新。",
                     "close markers"}},
        OutcomeCase{"SecondOfThreeFails",
                    true,
                    kModePatched,
                    {6, 7, 8},
                    false,
                    {7},
                    UpdateOutcome::kPackageFailed,
                    true,
                    8,
                    6,
                    {kReminder, "open markers", "close markers", "show 正在更新 patch1.2.6.vlmr",
                     "starting patch1.2.6.vlmr", "apply patch1.2.6.vlmr",
                     "show 正在更新 patch1.2.7.vlmr", "starting patch1.2.7.vlmr",
                     "apply patch1.2.7.vlmr", "show 更新patch1.2.7.vlmr失败!", "tell 更新失败!"}},
        OutcomeCase{"FirstFails",
                    true,
                    kModePatched,
                    {6},
                    false,
                    {6},
                    UpdateOutcome::kPackageFailed,
                    true,
                    6,
                    std::nullopt,
                    {kReminder, "open markers", "close markers", "show 正在更新 patch1.2.6.vlmr",
                     "starting patch1.2.6.vlmr", "apply patch1.2.6.vlmr",
                     "show 更新patch1.2.6.vlmr失败!", "tell 更新失败!"}},
        OutcomeCase{"AllApplied",
                    true,
                    kModeOriginal,
                    {1, 2},
                    false,
                    {},
                    UpdateOutcome::kAllApplied,
                    false,
                    2,
                    2,
                    {kReminder, "open markers", "close markers", "show 正在更新 patch1.2.1.vlmr",
                     "starting patch1.2.1.vlmr", "apply patch1.2.1.vlmr",
                     "show 正在更新 patch1.2.2.vlmr", "starting patch1.2.2.vlmr",
                     "apply patch1.2.2.vlmr", "show 成功更新到 1.2.2", "tell 更新成功!"}},
        OutcomeCase{
            "StoppedAtAGap",
            true,
            kModeOriginal,
            {1, 2, 4},
            false,
            {},
            UpdateOutcome::kStoppedAtGap,
            true,
            2,
            2,
            {kReminder, "open markers", "close markers", "show 正在更新 patch1.2.1.vlmr",
             "starting patch1.2.1.vlmr", "apply patch1.2.1.vlmr", "show 正在更新 patch1.2.2.vlmr",
             "starting patch1.2.2.vlmr", "apply patch1.2.2.vlmr", "show 成功更新到 1.2.2",
             "tell 没有发现patch1.2.3.vlmr，patch1.2.4.vlmr没有安装。\n"
             "请先下载缺少的补丁，再更新一次。"}}),
    [](const ::testing::TestParamInfo<OutcomeCase>& info) { return info.param.name; });

// The texts handed to the applier: the package directory and the game
// directory both end in one backslash, whatever the directory text ends in
// (on POSIX in one '/', since there a '\\' would be part of a name).
TEST(UpdateRunStepTest, DirectoryTextsOfEachStep) {
  ScratchFolder game;
  WritePackage(game.Path(), V(1, 2, 6));
  const std::string separator(1, platform::DirectorySeparator());
  // The game directory is given once without and once with a closing separator. Both have to lead
  // to the same step.
  for (const std::string& suffix : {std::string(), separator}) {
    SCOPED_TRACE(suffix);
    RecordingPorts ports;
    CUpdateRun run({game.Text() + suffix, V(1, 2, 5), kModePatched}, ports, ports, ports);
    EXPECT_EQ(run.Run().outcome, UpdateOutcome::kAllApplied);
    // Built from the folder text without the suffix, so a separator that is doubled or left out
    // fails the comparison. Comparing the whole vector also checks that exactly one step was
    // handed over.
    const std::vector<PackageStep> expected = {{"patch1.2.6.vlmr", V(1, 2, 6),
                                                game.Text() + separator + "var/kiv/",
                                                game.Text() + separator}};
    EXPECT_EQ(ports.m_steps, expected);
  }
}

// What the applier reports while it applies a package reaches the user
// as it comes, between the package's start and the next status, also for a
// package that then fails.
TEST(UpdateRunStepTest, ForwardsTheApplierProgressToTheUser) {
  ScratchFolder game;
  WritePackage(game.Path(), V(1, 2, 6));
  WritePackage(game.Path(), V(1, 2, 7));
  RecordingPorts ports;
  // Starts at zero and ends at the total, so the first and last reports have to be forwarded just
  // like the one in between.
  ports.m_progress = {{0, 40}, {25, 40}, {40, 40}};
  // Build 7 fails only after its three reports, so they must come before the failure status. Build
  // 6 succeeds and shows the same forwarding on the good path.
  ports.m_failingBuilds = {7};
  CUpdateRun run({game.Text(), V(1, 2, 5), kModePatched}, ports, ports, ports);
  EXPECT_EQ(run.Run().outcome, UpdateOutcome::kPackageFailed);
  const std::vector<std::string> expected = {kReminder,
                                             "open markers",
                                             "close markers",
                                             "show 正在更新 patch1.2.6.vlmr",
                                             "starting patch1.2.6.vlmr",
                                             "apply patch1.2.6.vlmr",
                                             "progress 0/40",
                                             "progress 25/40",
                                             "progress 40/40",
                                             "show 正在更新 patch1.2.7.vlmr",
                                             "starting patch1.2.7.vlmr",
                                             "apply patch1.2.7.vlmr",
                                             "progress 0/40",
                                             "progress 25/40",
                                             "progress 40/40",
                                             "show 更新patch1.2.7.vlmr失败!",
                                             "tell 更新失败!"};
  EXPECT_EQ(ports.m_events, expected);
}

// The patch core's applier hands on its decoder's progress: for a bzip2
// body, the last report has the whole body done.
// A feed port that records its calls into the same event list.
class RecordingFeed final : public PackageFeedPort {
 public:
  // Keeps a reference, so the ports must outlive the feed. The test declares them first, which
  // destroys them last.
  explicit RecordingFeed(RecordingPorts& ports) : m_ports(ports) {}
  // The last build the feed offers: 7 after an installed 1.2.5 means packages 6 and 7, and 5 means
  // nothing new. Without a value the feed cannot be used.
  std::optional<std::int32_t> m_planned;
  // Builds whose download fails. This is separate from the set of the same name in RecordingPorts,
  // which makes applying fail.
  std::set<std::uint32_t> m_failingBuilds;
  bool m_stopped = false;

  // Logs the version the run would fetch first, made from the installed version and firstBuild:
  // 1.2.5 with 6 gives "plan from 1.2.6". The directory text is not recorded.
  std::optional<std::int32_t> Plan(const std::string&, PackedVersion installed,
                                   std::int32_t firstBuild) override {
    m_ports.m_events.push_back("plan from " + installed.WithBuild(firstBuild).ToDisplay());
    return m_planned;
  }
  void Start() override { m_ports.m_events.push_back("start downloads"); }
  // Returns at once without fetching or writing anything. That is enough here because
  // RecordingPorts applies a step without reading its package.
  bool WaitFor(const PackageStep& step) override {
    m_ports.m_events.push_back("wait " + step.name);
    return m_failingBuilds.count(step.version.Build()) == 0;
  }
  // Leaves no event, so the lists do not fix when or how often the run asks.
  bool Stopped() const override { return m_stopped; }

 private:
  RecordingPorts& m_ports;
};

// The feed's place in the run: planned before discovery, downloads started
// once the markers are closed, each package waited for before it is
// applied; a failed download ends the run with its own status and box, a
// stop by the user without any, and a feed that cannot be used leaves
// var/kiv/ to discovery alone.
TEST(UpdateRunFeedTest, PlansStartsAndWaitsForEachPackage) {
  struct Case {
    const char* name;
    std::optional<std::int32_t> planned;
    std::vector<std::uint32_t> present;
    std::set<std::uint32_t> failing;
    bool stopped;
    UpdateOutcome outcome;
    std::vector<std::string> events;
  };
  // With a plan of 7 the folder stays empty, so the steps can come only from the feed. In the
  // failing row package 6 stays applied and no status for applying 7 appears, since the wait comes
  // first. In the stopped row the flag is set from the start: the run ends right after planning,
  // before the reminder and the markers, and the failing build 6 is never waited for. Without a
  // plan there is neither a start nor a wait.
  const Case cases[] = {
      {"both downloaded",
       7,
       {},
       {},
       false,
       UpdateOutcome::kAllApplied,
       {"plan from 1.2.6", "tell 请确认游戏不在运行!", "open markers", "close markers",
        "start downloads", "wait patch1.2.6.vlmr", "show 正在更新 patch1.2.6.vlmr",
        "starting patch1.2.6.vlmr", "apply patch1.2.6.vlmr", "wait patch1.2.7.vlmr",
        "show 正在更新 patch1.2.7.vlmr", "starting patch1.2.7.vlmr", "apply patch1.2.7.vlmr",
        "show 成功更新到 1.2.7", "tell 更新成功!"}},
      {"the second download fails",
       7,
       {},
       {7},
       false,
       UpdateOutcome::kDownloadFailed,
       {"plan from 1.2.6", "tell 请确认游戏不在运行!", "open markers", "close markers",
        "start downloads", "wait patch1.2.6.vlmr", "show 正在更新 patch1.2.6.vlmr",
        "starting patch1.2.6.vlmr", "apply patch1.2.6.vlmr", "wait patch1.2.7.vlmr",
        "show 下载patch1.2.7.vlmr失败!", "tell 下载patch1.2.7.vlmr失败，请检查网络后再更新一次。"}},
      {"stopped by the user",
       7,
       {},
       {6},
       true,
       UpdateOutcome::kDownloadFailed,
       {"plan from 1.2.6"}},
      {"no feed: var/kiv/ alone",
       std::nullopt,
       {6},
       {},
       false,
       UpdateOutcome::kAllApplied,
       {"plan from 1.2.6", "tell 请确认游戏不在运行!", "open markers", "close markers",
        "show 正在更新 patch1.2.6.vlmr", "starting patch1.2.6.vlmr", "apply patch1.2.6.vlmr",
        "show 成功更新到 1.2.6", "tell 更新成功!"}},
      {"nothing after the installed version",
       5,
       {},
       {},
       false,
       UpdateOutcome::kNothingFound,
       {"plan from 1.2.6", "keep 没有发现patch1.2.6.vlmr", "tell 没有发现patch1.2.6.vlmr"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder game;
    for (std::uint32_t build : c.present) WritePackage(game.Path(), V(1, 2, build));
    RecordingPorts ports;
    RecordingFeed feed(ports);
    feed.m_planned = c.planned;
    feed.m_failingBuilds = c.failing;
    feed.m_stopped = c.stopped;
    CUpdateRun run({game.Text(), V(1, 2, 5), kModePatched}, ports, ports, ports);
    // The feed is attached after construction and before Run. The run gets only a pointer, and the
    // feed, declared earlier, outlives it.
    run.SetFeed(&feed);
    const UpdateResult result = run.Run();
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(ports.m_events, c.events);
    // Requires true for the two kDownloadFailed rows and false for the others. The equality fits
    // this table, which has no gap and no failing package; the outcome rows above show that those
    // enable the update again too.
    EXPECT_TRUE(result.UpdateEnabledAgain() == (c.outcome == UpdateOutcome::kDownloadFailed));
  }
}

// Uses the real applier on a real package instead of the recording ports, and calls it directly,
// without CUpdateRun in between.
TEST(CorePackageApplierTest, ReportsTheDecoderProgress) {
  ScratchFolder game;
  WritePackage(game.Path(), V(1, 2, 6));
  RecordingMessageBox messages;
  // The second pass applies the same package to the folder the first has already updated, and must
  // succeed and report progress as well.
  for (const unsigned threads : {0u, 1u}) {
    SCOPED_TRACE(threads);
    CorePackageApplier applier(messages, ApplyOptions(PublisherKeys(), threads, {}));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    const std::string separator(1, platform::DirectorySeparator());
    // Built by hand in the form CUpdateRun hands over, with both directory texts ending in a
    // separator.
    const PackageStep step{"patch1.2.6.vlmr", V(1, 2, 6), game.Text() + separator + "var/kiv/",
                           game.Text() + separator};
    EXPECT_TRUE(applier.Apply(step, [&reports](std::uint64_t done, std::uint64_t total) {
      reports.emplace_back(done, total);
    }));
    // Stops the test here if no report came, because back() on an empty vector is undefined.
    ASSERT_FALSE(reports.empty());
    // Without this check a last report of 0 out of 0 would pass the comparison below.
    EXPECT_GT(reports.back().second, 0u);
    EXPECT_EQ(reports.back().first, reports.back().second);
    // The message box is shared by both passes, so a text shown in either one fails this check.
    EXPECT_TRUE(messages.Texts().empty());
  }
}

}  // namespace
}  // namespace velmora::test
