// The buffering of a durable file, the same on every system; the writes
// themselves and the flush are in staged_file_posix.cpp and _win.cpp.
#include "platform/staged_file.h"

#include <algorithm>

namespace velmora::platform {

bool DurableFile::Drain() {
  if (m_buffered == 0 || m_failed) return !m_failed;
  if (!WriteOut(m_buffer.get(), m_buffered)) m_failed = true;
  m_buffered = 0;
  return !m_failed;
}

bool DurableFile::Write(const void* data, std::size_t n) {
  const auto* in = static_cast<const unsigned char*>(data);
  while (n > 0 && !m_failed) {
    if (m_buffered == 0 && n >= kStagedPieceSize) {
      if (!WriteOut(in, n)) m_failed = true;
      return !m_failed;
    }
    const std::size_t take = std::min(n, kStagedPieceSize - m_buffered);
    std::copy_n(in, take, m_buffer.get() + m_buffered);
    m_buffered += take;
    in += take;
    n -= take;
    if (m_buffered == kStagedPieceSize) Drain();
  }
  return !m_failed;
}

}  // namespace velmora::platform
