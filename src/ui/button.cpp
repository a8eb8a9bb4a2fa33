/*
 * Keeps a pointer to the host, which must outlive its use here, and forwards calls while a window
 * exists.
 */
#include "ui/button.h"

namespace velmora::ui {

void CButton::Attach(DialogHost& host, int id) {
  m_host = &host;
  m_id = id;
}

void CButton::EnableWindow(bool enable) {
  if (m_host != nullptr && m_host->HasWindow()) m_host->EnableItem(m_id, enable);
}

bool CButton::IsWindowEnabled() const {
  return m_host != nullptr && m_host->HasWindow() && m_host->IsEnabled(m_id);
}

}  // namespace velmora::ui
