// Ctrl-C (and, on POSIX, SIGTERM) while a command changes a game folder.
// The applier cannot stop halfway through a section in a safe way, but it
// need not: every section writes the same bytes however often it runs, and
// the settings file's section comes last, so a run cut off anywhere is
// finished by running it again. The program ends at once with the notice
// on standard error and exit status 130 (143 for SIGTERM).
#pragma once

namespace velmora::tool {

inline constexpr int kInterruptedStatus = 130;

class InterruptNotice {
 public:
  // notice: whole lines, kept by the caller for the object's life.
  explicit InterruptNotice(const char* notice);
  ~InterruptNotice();  // the system's handling again
  InterruptNotice(const InterruptNotice&) = delete;
  InterruptNotice& operator=(const InterruptNotice&) = delete;
};

}  // namespace velmora::tool
