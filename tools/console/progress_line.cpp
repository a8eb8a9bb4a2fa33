#include "console/progress_line.h"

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
    : m_lead(std::move(lead)),
      m_start(std::chrono::steady_clock::now()),
      m_delay(ProgressDelay()),
      m_open(leadWritten) {}

void ProgressLine::Update(std::uint64_t done, std::uint64_t total) {
  if (m_ended) return;
  if (!m_drawn && std::chrono::steady_clock::now() - m_start < m_delay) return;
  const unsigned percent =
      total == 0 ? 100u : static_cast<unsigned>(done >= total ? 100 : done * 100 / total);
  if (m_drawn && percent == m_percent && !m_redraw) return;
  m_redraw = false;
  char number[8];
  std::snprintf(number, sizeof number, " %3u%%", percent);
  WriteErr("\r" + m_lead + number);
  m_open = true;
  m_drawn = true;
  m_percent = percent;
}

void ProgressLine::Erase() {
  if (!m_open || m_ended) return;
  // Spaces over every byte drawn: at least as many as the columns it took.
  WriteErr("\r" + std::string(m_lead.size() + 5, ' ') + "\r");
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
