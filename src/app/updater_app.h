// The updater's application object: keeps a second installer from running
// in the same session, then shows the main dialog until it is closed.
#pragma once

#include "run/installer_guard.h"
#include "patch/apply_options.h"
#include "ui/win_app.h"

namespace velmora {

class CUpdaterApp : public ui::CWinApp {
 public:
  CUpdaterApp() = default;
  ~CUpdaterApp() override;

  // Always false: the program ends when the start-up is over.
  bool InitInstance() override;

  // How the dialog's update run applies packages; must outlive the
  // start-up, which refuses to show the dialog without them.
  void SetApplyOptions(const ApplyOptions* options) { m_pApplyOptions = options; }

 private:
  const ApplyOptions* m_pApplyOptions = nullptr;
};

}  // namespace velmora
