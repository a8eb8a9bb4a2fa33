// The updater's application object: keeps a second installer from running
// in the same session, then shows the main dialog until it is closed.
#pragma once

#include "app/installer_guard.h"
#include "patch/signature.h"
#include "ui/win_app.h"

namespace velmora {

class CUpdaterApp : public ui::CWinApp {
 public:
  CUpdaterApp() = default;
  ~CUpdaterApp() override;

  // Always false: the program ends when the start-up is over.
  bool InitInstance() override;

  // The keys the dialog's update run requires signatures by; none (the
  // default) applies every package.
  void SetPublisherKeys(PublisherKeys keys) { m_publisherKeys = std::move(keys); }

 private:
  PublisherKeys m_publisherKeys;
};

}  // namespace velmora
