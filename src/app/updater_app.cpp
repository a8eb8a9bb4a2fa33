#include "app/updater_app.h"

#include <memory>

#include "app/updater_dlg.h"
#include "platform/presence_marker.h"
#include "ui/app_message_box.h"

namespace velmora {

using platform::PresenceMarker;

CUpdaterApp::~CUpdaterApp() = default;

void CUpdaterApp::RefuseSecondInstaller() {
  ui::AfxMessageBox(Host(), "更新程序正在运行，同时只能运行一个更新程序。");
}

bool CUpdaterApp::InitInstance() {
  {
    // Held until the user has closed the refusal, so that an installer
    // started meanwhile is refused too.
    std::unique_ptr<PresenceMarker> running = PresenceMarker::Open(kInstallerMarker);
    if (running) {
      RefuseSecondInstaller();
      return false;
    }
  }

  PresenceMarker::CreateResult created = PresenceMarker::CreateResult::kFailed;
  std::unique_ptr<PresenceMarker> marker = PresenceMarker::Create(kInstallerMarker, &created);
  if (created == PresenceMarker::CreateResult::kAlreadyHeld) {
    // Another installer created the marker between the test and now.
    RefuseSecondInstaller();
    return false;
  }
  // kFailed: the dialog is shown all the same, and this run holds no marker.

  auto dialog = std::make_unique<CUpdaterDlg>(Host(), nullptr, m_publisherKeys);
  m_pMainWnd = dialog.get();
  dialog->DoModal();
  // The window is gone, and with it the main window.
  m_pMainWnd = nullptr;
  marker.reset();
  dialog.reset();
  return false;
}

}  // namespace velmora
