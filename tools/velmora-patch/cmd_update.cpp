// `velmora-patch update` (its usage: kUpdateCommand) is the window's whole update run without a
// window; with keys (the given files, else those built into a keyed build, as in the window) only
// packages signed by one of them are applied. The texts the window shows,
// in its boxes and in its patch-information line, go to standard error in
// the same order (the reminder to quit the game is printed, not asked); the
// last line, on standard output, is the version the game has reached.
// --dry-run goes as far as the first write and lists, on standard output,
// what each package would write.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "patch/builtin_keys.h"
#include "run/feed_update.h"
#include "run/game_repair_run.h"
#include "run/installer_guard.h"
#include "run/update_run.h"
#include "commands.h"
#include "console/console_text.h"
#include "decode_threads.h"
#include "install/settings.h"
#include "console/interrupt.h"
#include "keys/key_files.h"
#include "options.h"
#include "platform/processors.h"
#include "console/output.h"
#include "console/package_report.h"
#include "patch/package_apply.h"
#include "patch/package_check.h"
#include "patch/format1/layout.h"
#include "console/progress_line.h"
#include "publish/publish.h"
#include "console/terminal.h"

namespace velmora::tool {

namespace {

constexpr const char* kInterruptedNotice =
    "velmora-patch: interrupted; a package may be applied only in part: running the same "
    "command again finishes the update\n";

// Everything the run and the applier say, on standard error. On a terminal
// a status line stays open, so that the progress of the package it names
// can be drawn at its end (as `apply` draws it); whatever comes next ends
// it first.
class ConsoleUpdateUser final : public UpdateRunUser {
 public:
  ConsoleUpdateUser(bool terminal, bool dryRun) : m_terminal(terminal), m_dryRun(dryRun) {}
  ~ConsoleUpdateUser() override { EndOpenLine(); }
  ConsoleUpdateUser(const ConsoleUpdateUser&) = delete;
  ConsoleUpdateUser& operator=(const ConsoleUpdateUser&) = delete;

  void Tell(const std::string& text) override {
    // The run's closing box after the last package; a dry run has applied
    // nothing and says so in its own words instead.
    if (m_dryRun && text == kUpdateSucceededText) return;
    Line(text);
  }

  void SetStatus(const std::string& text, StatusDisplay display) override {
    // A dry run's status would claim packages being applied and applied.
    if (display != StatusDisplay::kShow || m_dryRun) return;
    if (!m_terminal) {
      Line(text);
      return;
    }
    EndOpenLine();
    const std::string shown = ShownMessage(text);
    Write(shown);
    m_openLine.emplace(shown, true);
  }

  // A dry run shows no status, but its decoding may take as long: on a
  // terminal its progress gets a line of the tool's own.
  void PackageStarting(const PackageStep& step) override {
    if (!m_dryRun || !m_terminal) return;
    EndOpenLine();
    m_openLine.emplace("velmora-patch: checking " + Shown(step.name), false);
  }

  void PackageProgress(std::uint64_t done, std::uint64_t total) override {
    if (m_openLine) m_openLine->Update(done, total);
  }

  // A download's line, redrawn in place on a terminal (spaces over what a
  // longer line left); elsewhere nothing, so that a log holds the texts alone.
  void DownloadProgress(const std::string& text) {
    if (!m_terminal) return;
    const std::string shown = ShownMessage(text);
    if (m_downloadLine && shown == m_downloadText) return;
    if (!m_downloadLine) EndOpenLine();
    std::string line = "\r" + shown;
    if (m_downloadText.size() > shown.size()) {
      line.append(m_downloadText.size() - shown.size(), ' ');
    }
    Write(line);
    m_downloadText = shown;
    m_downloadLine = true;
  }

  void EndOpenLine() {
    if (m_downloadLine) {
      Write("\n");
      m_downloadLine = false;
      m_downloadText.clear();
    }
    if (!m_openLine) return;
    m_openLine->End();
    m_openLine.reset();
  }

 private:
  static void Write(const std::string& text) { WriteErr(text); }
  // Names and paths in a text may hold terminal control bytes.
  void Line(const std::string& text) {
    EndOpenLine();
    Write(ShownMessage(text) + "\n");
  }

  const bool m_terminal;
  const bool m_dryRun;
  std::optional<ProgressLine> m_openLine;  // a status line not ended yet (terminal only)
  bool m_downloadLine = false;             // a download's line not ended yet
  std::string m_downloadText;              // what it shows
};

// The applier's port of a real run: what stops a package is reported from
// the error value itself, with the system's reason, as `apply` reports it.
class ConsoleApplier final : public PackageApplierPort {
 public:
  ConsoleApplier(ConsoleUpdateUser& user, const ApplyOptions& options)
      : m_user(user), m_options(options) {}

  bool Apply(const PackageStep& step, const PackageProgressHook& progress) override {
    const std::optional<PackageError> error =
        ApplyPackageFile(step, m_options.WithProgress(progress), nullptr);
    if (!error) return true;
    m_user.EndOpenLine();
    ReportPackageError(*error);
    return false;
  }

 private:
  ConsoleUpdateUser& m_user;
  const ApplyOptions& m_options;
};

// The applier's port for --dry-run: each package is checked as far as the
// first write, and what it would write is listed on standard output. The
// files that earlier packages would add count as present for later ones.
class DryRunApplier final : public PackageApplierPort {
 public:
  DryRunApplier(ConsoleUpdateUser& user, const ApplyOptions& options)
      : m_user(user), m_options(options) {}

  bool Apply(const PackageStep& step, const PackageProgressHook& progress) override {
    std::vector<PlannedWrite> writes;
    const std::optional<PackageError> error =
        CheckPackageFile(step, m_options.WithProgress(progress), &m_added, &writes, nullptr);
    m_user.EndOpenLine();
    if (error) {
      ReportPackageError(*error);
      return false;
    }
    PrintPlannedWrites(step.name, writes);
    return true;
  }

 private:
  ConsoleUpdateUser& m_user;
  const ApplyOptions& m_options;
  std::set<std::string> m_added;
};

}  // namespace

constexpr OptionSpec kUpdateOptions[] = {
    {.name = "--original",
     .help = "an original client (X.Y.0): every package from build 1 on, the window's first "
             "mode (default: from the build after the installed one)"},
    kThreadsOption,
    kDryRunOption,
    kPublicKeyOption,
    {.name = "--feed",
     .kind = OptionKind::kValue,
     .needs = "a release folder's URL",
     .operand = "URL",
     .help = "read the release feed at URL first"},
    {.name = "--ca-file",
     .kind = OptionKind::kValue,
     .needs = "a PEM FILE",
     .operand = "PEM_FILE",
     .help = "trust this certificate authority too"},
    {.name = "--offline", .help = "read no feed, only var/kiv/"},
};

const CommandSpec kUpdateCommand{
    .name = "update", .run = RunUpdate, .operands = "GAME_DIR", .options = kUpdateOptions};

int RunUpdate(const Args& args) {
  ReadOptions command;
  if (auto problem = ReadCommandLine(kUpdateCommand, args, &command)) {
    return UsageError(*problem);
  }
  if (command.Positional().size() != 1) return UsageError("'update' takes one GAME_DIR");
  const std::string gameDirText = command.Positional().front();
  const std::vector<std::string> keyFiles = command.Values("--public-key");
  const bool original = command.Has("--original");
  const bool dryRun = command.Has("--dry-run");
  const std::optional<std::string> threadsText = command.Value("--threads");
  if (gameDirText.empty()) return UsageError("GAME_DIR is empty");
  unsigned threads = 0;
  if (threadsText) {
    const std::optional<unsigned> parsed = ParseThreads(*threadsText);
    if (!parsed) return BadThreadsError(*threadsText);
    threads = *parsed;
  }

  // The window always has a full path (the starting directory or a chosen
  // folder); a relative GAME_DIR is taken from the current directory the
  // same way, and otherwise left as it was written.
  std::error_code error;
  const std::filesystem::path absolute =
      std::filesystem::absolute(PathFromUtf8(gameDirText), error);
  const std::string gameDir = error ? gameDirText : Utf8FromPath(absolute);

  const std::optional<std::string> feedOption = command.Value("--feed");
  const bool offline = command.Has("--offline");
  if (offline && feedOption) return UsageError("'--offline' and '--feed' exclude each other");
  const PublisherKeys keys = KeysToCheckWith(keyFiles);
  // A build without keys cannot check a feed, so it reads none of its own;
  // a feed given here needs keys given with it.
  if (feedOption && keys.IsEmpty()) {
    return UsageError(
        "'--feed' needs --public-key PUBLIC_FILE (no keys are built into this program)");
  }
  FeedSettings feedSettings = FeedOfBuild(BuiltInFeedUrl(), keys);
  if (offline) feedSettings.url.clear();
  if (feedOption) feedSettings.url = *feedOption;
  const std::string& feedUrl = feedSettings.url;
  if (!feedUrl.empty() && feedUrl.rfind("http://", 0) != 0 && feedUrl.rfind("https://", 0) != 0) {
    return UsageError("'--feed' needs an http:// or https:// address");
  }
  feedSettings.extraCaFile = command.Value("--ca-file").value_or("");
  const ApplyOptions options(keys, threads, {});
  InstallerGuard guard;
  if (guard.Refused()) {
    PrintPlayerText(kSecondInstallerText);
    return kBusyStatus;
  }
  const std::optional<PackedVersion> installed = ReadInstalledVersion(gameDir);
  if (!installed) {
    PrintPlayerText(kNoVersionText);
    return 1;
  }

  ConsoleUpdateUser user(StandardErrorIsTerminal(), dryRun);
  ConsoleApplier coreApplier(user, options);
  DryRunApplier dryRunApplier(user, options);
  PackageApplierPort& applier =
      dryRun ? static_cast<PackageApplierPort&>(dryRunApplier) : coreApplier;
  PresenceMarkerProbe markers;
  CUpdateRun run({gameDir, *installed, original ? kModeOriginal : kModePatched}, applier, markers,
                 user);
  // VELMORA_DOWNLOAD_WINDOW_SECONDS: the window of the minimum speed, which
  // a test with a stalled server shortens.
  if (const char* window = std::getenv("VELMORA_DOWNLOAD_WINDOW_SECONDS")) {
    feedSettings.lowSpeedSeconds = static_cast<std::uint32_t>(std::max(1, std::atoi(window)));
  }
  std::optional<CFeedPackageSource> feed;
  if (!feedUrl.empty() && !dryRun) {
    feed.emplace(
        feedSettings, [&user](const std::string& text) { user.Tell(text); },
        [&user](const DownloadProgress& progress) {
          user.DownloadProgress(DownloadStatusText(progress));
        },
        // Why, for the publisher who reads the log.
        [&user](const std::string& note) {
          user.EndOpenLine();
          PrintDiagnostic("feed: " + Shown(note));
        });
    run.SetFeed(&*feed);
  }
  // With the feed, a delta's target in another version is first mended
  // from the release folder's store.
  GameRepairRequest repairFrom;
  repairFrom.feedUrl = feedUrl;
  repairFrom.keys = keys;
  repairFrom.game = feedSettings.game;
  repairFrom.threads = threads == 0 ? platform::UsableProcessorCount() : threads;
  repairFrom.extraCaFile = feedSettings.extraCaFile;
  CStoreTargetRepair targetRepair(repairFrom);
  run.SetTargetRepair(&targetRepair);
  UpdateResult result;
  {
    // A dry run writes nothing, and Ctrl-C ends it the ordinary way.
    // The player's words first, as everywhere; the notice lives as long
    // as the handler may print it.
    const std::string notice = std::string(kInterruptedText) + "\n" + kInterruptedNotice;
    std::optional<InterruptNotice> interrupt;
    if (!dryRun) interrupt.emplace(notice.c_str());
    result = run.Run();
  }
  user.EndOpenLine();
  if (dryRun) {
    if (result.outcome == UpdateOutcome::kAllApplied ||
        (result.outcome == UpdateOutcome::kStoppedAtGap && result.lastApplied)) {
      PrintDiagnostic("dry run: nothing was written; the update would reach " +
                      result.lastVersion->ToDisplay());
    }
    PrintResult(installed->ToDisplay());
  } else {
    // What the settings file says now, not what the packages were named.
    PrintResult(
        result.installedAfter.value_or(result.lastApplied.value_or(*installed)).ToDisplay());
  }
  switch (result.outcome) {
    case UpdateOutcome::kAllApplied:
      return 0;
    case UpdateOutcome::kNothingFound:
      return kNothingFoundStatus;
    case UpdateOutcome::kGameRunning:
      return kBusyStatus;
    case UpdateOutcome::kStoppedAtGap:
      return kGapStatus;
    // A package that could not be downloaded: 1, as a failed one.
    case UpdateOutcome::kDownloadFailed:
    case UpdateOutcome::kNoGameDirectory:
    case UpdateOutcome::kNoUpdateMode:
    case UpdateOutcome::kPackageFailed:
      break;
  }
  return kFailedStatus;
}

}  // namespace velmora::tool
