/*
 * Redraws one line of standard error in place, showing a percentage or elapsed seconds. Update and
 * UpdateElapsed wait out the delay and skip a draw that would change nothing, then Draw writes the
 * line and marks it open. Erase blanks it but lets a later call redraw it, while End is final.
 */
#include "console/progress_line.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "console/output.h"

namespace velmora::tool {

std::chrono::milliseconds ProgressDelay() {
  const char* text = std::getenv("VELMORA_PROGRESS_DELAY_MS");
  const std::string_view digits = text ? text : "";
  // Anything but plain digits, up to about a day, keeps the second.
  if (digits.empty() || digits.size() > 8) return std::chrono::seconds(1);
  long long value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::chrono::seconds(1);
    value = value * 10 + (c - '0');
  }
  return std::chrono::milliseconds(value);
}

ProgressLine::ProgressLine(std::string lead, bool leadWritten)
    : ProgressLine(std::move(lead), leadWritten, std::chrono::steady_clock::now()) {}

ProgressLine::ProgressLine(std::string lead, bool leadWritten,
                           std::chrono::steady_clock::time_point start)
    : m_lead(std::move(lead)),
      m_start(start),
      m_made(std::chrono::steady_clock::now()),
      m_delay(ProgressDelay()),
      m_open(leadWritten) {}

void ProgressLine::Update(std::uint64_t done, std::uint64_t total) {
  if (m_ended) return;
  // m_drawn stays set after Erase, so the delay holds back only the first draw.
  if (!m_drawn && std::chrono::steady_clock::now() - m_start < m_delay) return;
  // A total of 0 counts as finished; otherwise the division rounds down, so 199 of 200 shows 99%.
  const unsigned percent =
      total == 0 ? 100u : static_cast<unsigned>(done >= total ? 100 : done * 100 / total);
  if (m_drawn && !m_elapsed && percent == m_percent && !m_redraw) return;
  m_redraw = false;
  char number[8];
  std::snprintf(number, sizeof number, " %3u%%", percent);
  Draw(number);
  m_elapsed = false;
  m_percent = percent;
}

void ProgressLine::UpdateElapsed() {
  if (m_ended) return;
  const auto now = std::chrono::steady_clock::now();
  if (!m_drawn && now - m_start < m_delay) return;
  // The delay counts from m_start, but the seconds shown count from m_made.
  const auto seconds =
      static_cast<unsigned>(std::chrono::duration_cast<std::chrono::seconds>(now - m_made).count());
  // m_percent holds seconds here; m_elapsed keeps 12 s from being taken for 12%.
  if (m_drawn && m_elapsed && seconds == m_percent && !m_redraw) return;
  m_redraw = false;
  Draw(" " + std::to_string(seconds) + " s");
  m_elapsed = true;
  m_percent = seconds;
}

// After " 100 s" (6 characters), "  50%" (5) gets one space to cover the leftover.
void ProgressLine::Draw(const std::string& after) {
  // Spaces over what a longer text before left on the line.
  const std::size_t clear = m_width > after.size() ? m_width - after.size() : 0;
  WriteErr("\r" + m_lead + after + std::string(clear, ' '));
  m_width = std::max(m_width, after.size());
  m_open = true;
  m_drawn = true;
}

void ProgressLine::Erase() {
  if (!m_open || m_ended) return;
  // Spaces over every byte drawn: at least as many as the columns it took.
  WriteErr("\r" + std::string(m_lead.size() + m_width, ' ') + "\r");
  // With the line closed, End adds no line break after an erase.
  m_open = false;
  m_redraw = true;
}

void ProgressLine::End() {
  if (m_open && !m_ended) {
    WriteErr("\n");
  }
  m_ended = true;
}

}  // namespace velmora::tool
