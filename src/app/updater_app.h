// The updater's application object: keeps a second installer from running
// in the same session, then shows the main dialog until it is closed.
#pragma once

#include <utility>

#include "patch/apply_options.h"
#include "run/installer_guard.h"
#include "ui/win_app.h"

namespace velmora {

class CUpdaterApp : public ui::CWinApp {
 public:
  // options: how the dialog's update run applies packages (a keyed build's
  // keys among them); there is no application object without them.
  explicit CUpdaterApp(ApplyOptions options) : m_applyOptions(std::move(options)) {}
  ~CUpdaterApp() override;

  // Always false: the program ends when the start-up is over.
  bool InitInstance() override;

 private:
  const ApplyOptions m_applyOptions;
};

}  // namespace velmora
