#include <windows.h>

#include <atomic>
#include <cstring>

#include "console/interrupt.h"
#include "console/output.h"

namespace velmora::tool {

namespace {

// The console calls its handlers on a thread of its own and knows no
// context; this is the notice of the one InterruptNotice that is alive.
std::atomic<const char*> g_notice{nullptr};

BOOL WINAPI EndInterrupted(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  // The console has echoed "^C" where the cursor stood.
  DWORD mode = 0;
  if (GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode)) WriteErrFromHandler("\r\n");
  if (const char* notice = g_notice.load()) {
    WriteErrFromHandler(std::string_view(notice, std::strlen(notice)));
  }
  // Not ExitProcess: the main thread may hold the run-time's locks in the
  // middle of a write, and the exit code is all that is left to give.
  TerminateProcess(GetCurrentProcess(), kInterruptedStatus);
  return TRUE;
}

}  // namespace

InterruptNotice::InterruptNotice(const char* notice) {
  g_notice.store(notice);
  SetConsoleCtrlHandler(EndInterrupted, TRUE);
}

InterruptNotice::~InterruptNotice() {
  SetConsoleCtrlHandler(EndInterrupted, FALSE);
  g_notice.store(nullptr);
}

}  // namespace velmora::tool
