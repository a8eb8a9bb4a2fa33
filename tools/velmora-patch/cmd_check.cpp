// velmora-patch check GAME_DIR [--feed URL | --manifest FILE] [--threads N]
//                     [--public-key PUBLIC_FILE...] [--ca-file PEM_FILE]
// velmora-patch repair GAME_DIR [--feed URL | --manifest FILE] [--threads N]
//                      [--public-key PUBLIC_FILE...] [--ca-file PEM_FILE]
// The window's check and repair without a window. What check finds goes to
// standard output, one line a file ("missing NAME", "damaged NAME", "not a
// file NAME", and as information "unknown NAME"); repair adds "repaired
// NAME" for each file it replaced. The player's texts go to standard error.
// Offline (--manifest), repair takes the pieces from the store beside the
// manifest, as a release folder holds them.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "patch/builtin_keys.h"
#include "run/feed_update.h"
#include "run/game_repair_run.h"
#include "run/installer_guard.h"
#include "commands.h"
#include "console/console_text.h"
#include "decode_threads.h"
#include "install/release_folder.h"
#include "keys/key_files.h"
#include "options.h"
#include "console/output.h"
#include "platform/processors.h"
#include "console/progress_line.h"
#include "publish/publish.h"
#include "console/terminal.h"

namespace velmora::tool {

namespace {

class ConsoleRepairUser final : public GameRepairUser {
 public:
  explicit ConsoleRepairUser(bool terminal) : m_terminal(terminal) {}
  ~ConsoleRepairUser() override { EndLine(); }
  ConsoleRepairUser(const ConsoleRepairUser&) = delete;
  ConsoleRepairUser& operator=(const ConsoleRepairUser&) = delete;

  // A manifest's Names hold no control byte, so every line break in a
  // text is the text's own.
  void Tell(const std::string& text) override {
    EndLine();
    std::string shown;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      shown += Shown(text.substr(start, end - start)) + "\n";
    }
    PrintPlayerText(shown + Shown(text.substr(start)));
  }
  // The status line is drawn on a terminal only, with its progress.
  void SetStatus(const std::string& text) override {
    EndLine();
    if (m_terminal) m_line.emplace("velmora-patch: " + ShownMessage(text), false);
  }
  void Progress(std::uint64_t done, std::uint64_t total) override {
    if (m_line) m_line->Update(done, total);
  }
  void Problem(const std::string& english) override {
    EndLine();
    PrintDiagnostic(Shown(english));
  }
  void EndLine() {
    if (m_line) m_line->End();
    m_line.reset();
  }

 private:
  const bool m_terminal;
  std::optional<ProgressLine> m_line;
};

const char* FindingWord(const FileFinding& finding) {
  switch (finding.state) {
    case FileFinding::State::kMissing:
      return "missing ";
    case FileFinding::State::kDamaged:
      return "damaged ";
    case FileFinding::State::kNotAFile:
      return "not a file ";
  }
  return "damaged ";
}

constexpr OptionSpec kCheckOptions[] = {
    {.name = "--feed",
     .kind = OptionKind::kValue,
     .needs = "a release folder URL",
     .operand = "URL",
     .help = "check against this release folder",
     .shown = OptionShown::kAlternative},
    {.name = "--manifest",
     .kind = OptionKind::kValue,
     .needs = "a manifest FILE",
     .operand = "FILE",
     .help = "offline: this manifest, and the store beside it",
     .shown = OptionShown::kAlternative},
    {.name = "--threads",
     .kind = OptionKind::kValue,
     .needs = "a number",
     .operand = "N",
     .help = "hash on N threads (default: every processor)"},
    kCheckKeysOption,
    {.name = "--ca-file",
     .kind = OptionKind::kValue,
     .needs = "a PEM FILE",
     .operand = "PEM_FILE",
     .help = "trust this certificate authority too"},
};

int RunCheckOrRepair(const char* command, const Args& args, bool repair) {
  ReadOptions read;
  if (auto problem =
          ReadCommandLine(command, args, std::span<const OptionSpec>(kCheckOptions), &read)) {
    return UsageError(*problem);
  }
  if (read.Positional().size() != 1) {
    return UsageError(std::string("'") + command + "' takes one GAME_DIR");
  }
  const std::string gameDirText = read.Positional().front();
  if (gameDirText.empty()) return UsageError("GAME_DIR is empty");
  const std::optional<std::string> feed = read.Value("--feed");
  const std::optional<std::string> manifestFile = read.Value("--manifest");
  if (feed && manifestFile) {
    return UsageError(std::string("'") + command +
                      "' takes --feed URL or --manifest FILE, not both");
  }
  if (feed && feed->rfind("http://", 0) != 0 && feed->rfind("https://", 0) != 0) {
    return UsageError("'--feed' needs an http:// or https:// address");
  }
  unsigned threads = platform::UsableProcessorCount();
  if (const std::optional<std::string> text = read.Value("--threads")) {
    const std::optional<unsigned> parsed = ParseThreads(*text);
    if (!parsed) return BadThreadsError(*text);
    threads = *parsed;
  }
  GameRepairRequest request;
  request.keys = KeysToCheckWith(read.Values("--public-key"));
  if (request.keys.IsEmpty()) {
    return UsageError(std::string("'") + command +
                      "' needs --public-key, or a build with publisher keys");
  }
  std::error_code error;
  const std::filesystem::path absolute =
      std::filesystem::absolute(PathFromUtf8(gameDirText), error);
  request.gameDir = error ? gameDirText : Utf8FromPath(absolute);
  request.repair = repair;
  // Without either, the build's own release folder, as `update` reads it.
  const FeedSettings own = FeedOfBuild(BuiltInFeedUrl(), request.keys);
  request.feedUrl = feed.value_or(manifestFile ? std::string() : own.url);
  request.extraCaFile = read.Value("--ca-file").value_or("");
  if (manifestFile) {
    const std::filesystem::path path =
        std::filesystem::absolute(PathFromUtf8(*manifestFile), error);
    request.manifestFile = error ? *manifestFile : Utf8FromPath(path);
  }
  request.game = own.game;
  request.threads = threads;

  InstallerGuard guard;
  if (guard.Refused()) {
    PrintPlayerText(kSecondInstallerText);
    return kBusyStatus;
  }
  ConsoleRepairUser user(StandardErrorIsTerminal());
  PresenceMarkerProbe markers;
  const GameRepairResult result = RunGameRepair(request, markers, user);
  user.EndLine();
  for (const FileFinding& finding : result.report.findings) {
    PrintResult(FindingWord(finding) + Shown(finding.entry.name));
  }
  for (const std::string& name : result.report.unknown) PrintResult("unknown " + Shown(name));
  if (result.outcome == GameRepairOutcome::kRepaired) {
    for (const FileFinding& finding : result.report.findings) {
      PrintResult("repaired " + Shown(finding.entry.name));
    }
  }
  switch (result.outcome) {
    case GameRepairOutcome::kAllRight:
    case GameRepairOutcome::kRepaired:
      return 0;
    // Nothing was touched: a script may wait and try again.
    case GameRepairOutcome::kGameRunning:
      return kBusyStatus;
    default:
      return kFailedStatus;
  }
}

}  // namespace

int RunCheck(const Args& args) { return RunCheckOrRepair("check", args, false); }
int RunRepair(const Args& args) { return RunCheckOrRepair("repair", args, true); }

const CommandSpec kCheckCommand{
    .name = "check", .run = RunCheck, .operands = "GAME_DIR", .options = kCheckOptions};
const CommandSpec kRepairCommand{
    .name = "repair", .run = RunRepair, .operands = "GAME_DIR", .options = kCheckOptions};

}  // namespace velmora::tool
