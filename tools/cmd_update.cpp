// velmora-patch update GAME_DIR [--original] [--threads N]
//                      [--public-key PUBLIC_FILE...]:
// the window's whole update run without a window; with keys (the given
// files, else those built into a keyed build, as in the window) only
// packages signed by one of them are applied. The texts the window shows,
// in its boxes and in its patch-information line, go to standard error in
// the same order (the reminder to quit the game is printed, not asked); the
// last line, on standard output, is the version the game has reached.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/installer_guard.h"
#include "app/update_run.h"
#include "commands.h"
#include "console_text.h"
#include "decode_threads.h"
#include "install/settings.h"
#include "key_files.h"
#include "platform/message_box.h"
#include "progress_line.h"
#include "publish.h"
#include "terminal.h"

namespace velmora::tool {

namespace {

// Everything the run and the applier say, on standard error. On a terminal
// a status line stays open, so that the progress of the package it names
// can be drawn at its end (as `apply` draws it); whatever comes next ends
// it first.
class ConsoleUpdateUser final : public UpdateRunUser, public MessageBoxSink {
 public:
  explicit ConsoleUpdateUser(bool terminal) : m_terminal(terminal) {}
  ~ConsoleUpdateUser() override { EndOpenLine(); }
  ConsoleUpdateUser(const ConsoleUpdateUser&) = delete;
  ConsoleUpdateUser& operator=(const ConsoleUpdateUser&) = delete;

  void Tell(const std::string& text) override { Line(text); }

  void SetStatus(const std::string& text, StatusDisplay display) override {
    if (display != StatusDisplay::kShow) return;
    if (!m_terminal) {
      Line(text);
      return;
    }
    EndOpenLine();
    const std::string shown = ShownMessage(text);
    Write(shown);
    m_openLine.emplace(shown, true);
  }

  void PackageStarting(const PackageStep& /*step*/) override {}

  void PackageProgress(std::uint64_t done, std::uint64_t total) override {
    if (m_openLine) m_openLine->Update(done, total);
  }

  // The applier's messages.
  void Show(const MessageBoxRequest& request) override { Line(request.text); }

  void EndOpenLine() {
    if (!m_openLine) return;
    m_openLine->End();
    m_openLine.reset();
  }

 private:
  static void Write(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
  // Names and paths in a text may hold terminal control bytes.
  void Line(const std::string& text) {
    EndOpenLine();
    Write(ShownMessage(text) + "\n");
  }

  const bool m_terminal;
  std::optional<ProgressLine> m_openLine;  // a status line not ended yet (terminal only)
};

void PrintLine(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

}  // namespace

int RunUpdate(const Args& arguments) {
  Args args = arguments;
  std::vector<std::string> keyFiles;
  if (auto problem = TakePublicKeyFiles(args, &keyFiles)) return UsageError(*problem);
  std::optional<std::string> gameDirText;
  bool original = false;
  std::optional<std::string> threadsText;
  if (auto problem = TakeThreadsOption(args, &threadsText)) return UsageError(*problem);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--original") {
      if (original) return UsageError("'--original' given twice");
      original = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return UsageError("unknown option '" + arg + "' for 'update'");
    } else if (gameDirText) {
      return UsageError("'update' takes one GAME_DIR");
    } else {
      gameDirText = arg;
    }
  }
  if (!gameDirText) return UsageError("'update' takes one GAME_DIR");
  if (gameDirText->empty()) return UsageError("GAME_DIR is empty");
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
      std::filesystem::absolute(PathFromUtf8(*gameDirText), error);
  const std::string gameDir = error ? *gameDirText : Utf8FromPath(absolute);

  const PublisherKeys keys = KeysToCheckWith(keyFiles);
  InstallerGuard guard;
  if (guard.Refused()) {
    PrintLine(stderr, kSecondInstallerText);
    return 1;
  }
  const std::optional<PackedVersion> installed = ReadInstalledVersion(gameDir);
  if (!installed) {
    PrintLine(stderr, kNoVersionText);
    return 1;
  }

  ConsoleUpdateUser user(StandardErrorIsTerminal());
  CorePackageApplier applier(user, threads, keys);
  PresenceMarkerProbe markers;
  CUpdateRun run({gameDir, *installed, original ? kModeOriginal : kModePatched}, applier, markers,
                 user);
  const UpdateResult result = run.Run();
  user.EndOpenLine();
  PrintLine(stdout, result.lastApplied.value_or(*installed).ToDisplay());
  return result.outcome == UpdateOutcome::kAllApplied ? 0 : 1;
}

}  // namespace velmora::tool
