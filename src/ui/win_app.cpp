#include "ui/win_app.h"

#include <stdexcept>

namespace velmora::ui {

namespace {

// Binds the host for the length of one start-up, also when it throws.
class HostBinding {
 public:
  HostBinding(DialogHost*& slot, DialogHost& host) : m_slot(slot) { m_slot = &host; }
  ~HostBinding() { m_slot = nullptr; }
  HostBinding(const HostBinding&) = delete;
  HostBinding& operator=(const HostBinding&) = delete;

 private:
  DialogHost*& m_slot;
};

}  // namespace

int CWinApp::RunStartup(DialogHost& host) {
  HostBinding binding(m_host, host);
  InitInstance();
  m_pMainWnd = nullptr;
  return 0;
}

DialogHost& CWinApp::Host() const {
  if (m_host == nullptr) throw std::logic_error("CWinApp::Host used outside the start-up");
  return *m_host;
}

}  // namespace velmora::ui
