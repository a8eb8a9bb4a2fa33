/*
 * Runs the updater's whole life inside start-up: the installer guard is taken first, and the modal
 * dialog runs while it is held.
 */
#include "app/updater_app.h"

#include <memory>

#include "app/updater_dlg.h"
#include "ui/app_message_box.h"

namespace velmora {

CUpdaterApp::~CUpdaterApp() = default;

bool CUpdaterApp::InitInstance() {
  InstallerGuard guard;
  if (guard.Refused()) {
    ui::AfxMessageBox(Host(), kSecondInstallerText);
    return false;
  }

  // A null repair pointer selects the dialog template without the repair button.
  auto dialog = std::make_unique<CUpdaterDlg>(Host(), m_applyOptions,
                                              m_repair ? &*m_repair : nullptr, nullptr);
  dialog->SetFeed(m_feed);
  m_pMainWnd = dialog.get();
  dialog->DoModal();
  // The window is gone, and with it the main window.
  m_pMainWnd = nullptr;
  // Released before the dialog object is destroyed.
  guard.Release();
  dialog.reset();
  return false;
}

}  // namespace velmora
