// The decoder's progress as a percentage at the end of one line of standard
// error, redrawn in place: for a terminal only, where a carriage return
// goes back to the line's start. Drawn only once the package has taken
// longer than ProgressDelay(), so quick packages print nothing more.
// `apply` and `update` draw the same line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora::tool {

// One second; VELMORA_PROGRESS_DELAY_MS (decimal milliseconds) sets another,
// so that a small package can show the line too.
std::chrono::milliseconds ProgressDelay();

class ProgressLine {
 public:
  // lead: the line's text before the percentage, as it is to be shown.
  // leadWritten: lead is on the screen already, on a line left open, which
  // End() then ends whether or not a percentage was drawn.
  ProgressLine(std::string lead, bool leadWritten);
  // start: when the work began whose part this line shows, so that a later
  // part is drawn at once when the work has taken ProgressDelay() already.
  ProgressLine(std::string lead, bool leadWritten, std::chrono::steady_clock::time_point start);
  ~ProgressLine() { End(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void Update(std::uint64_t done, std::uint64_t total);
  // For work that cannot say how far it is: the whole seconds since the
  // line was made instead of a percentage ("velmora-patch: sorting 12 s").
  void UpdateElapsed();
  // Takes a drawn percentage off the screen, so that another line can be
  // written there; the next Update draws it again. For a line whose lead
  // was not written before (leadWritten false).
  void Erase();
  // Ends the line if any of it is on the screen; nothing is drawn after.
  void End();

 private:
  void Draw(const std::string& after);

  std::string m_lead;
  std::chrono::steady_clock::time_point m_start;
  std::chrono::steady_clock::time_point m_made;
  std::chrono::milliseconds m_delay;
  bool m_open;  // something of the line is written and not ended
  bool m_drawn = false;
  bool m_ended = false;
  bool m_redraw = false;  // erased: drawn again whatever the percentage
  unsigned m_percent = 0;
  std::size_t m_width = 0;  // the most columns drawn after the lead
  bool m_elapsed = false;   // the last thing drawn was the seconds
};

}  // namespace velmora::tool
