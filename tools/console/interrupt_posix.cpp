#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "console/interrupt.h"
#include "console/output.h"

namespace velmora::tool {

namespace {

// A signal handler reaches nothing but globals: the notice of the one
// InterruptNotice that is alive, and whether standard error was a terminal
// when it began (isatty is no call for a handler).
std::atomic<const char*> g_notice{nullptr};
std::atomic<bool> g_terminal{false};

extern "C" void EndInterrupted(int signal) {
  const char* notice = g_notice.load();
  // The terminal has echoed "^C" where the cursor stood, maybe at the end
  // of a progress line.
  if (g_terminal.load()) WriteErrFromHandler("\n");
  if (notice) WriteErrFromHandler(std::string_view(notice, std::strlen(notice)));
  _exit(signal == SIGTERM ? 128 + SIGTERM : kInterruptedStatus);
}

void Handle(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

}  // namespace

InterruptNotice::InterruptNotice(const char* notice) {
  g_notice.store(notice);
  g_terminal.store(isatty(STDERR_FILENO) == 1);
  Handle(SIGINT, EndInterrupted);
  Handle(SIGTERM, EndInterrupted);
}

InterruptNotice::~InterruptNotice() {
  Handle(SIGINT, SIG_DFL);
  Handle(SIGTERM, SIG_DFL);
  g_notice.store(nullptr);
}

}  // namespace velmora::tool
