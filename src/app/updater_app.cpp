#include "app/updater_app.h"

#include <memory>
#include <stdexcept>

#include "app/updater_dlg.h"
#include "ui/app_message_box.h"

namespace velmora {

CUpdaterApp::~CUpdaterApp() = default;

bool CUpdaterApp::InitInstance() {
  // Without its options the dialog would apply packages unchecked.
  if (m_pApplyOptions == nullptr) throw std::logic_error("the updater has no apply options");
  InstallerGuard guard;
  if (guard.Refused()) {
    ui::AfxMessageBox(Host(), kSecondInstallerText);
    return false;
  }

  auto dialog = std::make_unique<CUpdaterDlg>(Host(), *m_pApplyOptions, m_pRepair, nullptr);
  if (m_pFeed != nullptr) dialog->SetFeed(*m_pFeed);
  m_pMainWnd = dialog.get();
  dialog->DoModal();
  // The window is gone, and with it the main window.
  m_pMainWnd = nullptr;
  guard.Release();
  dialog.reset();
  return false;
}

}  // namespace velmora
