// The application object of our dialog framework: the program's one static
// object, whose start-up runs once the host that draws the windows exists.
#pragma once

#include <string>

#include "ui/dialog_host.h"

namespace velmora::ui {

class CDialog;

class CWinApp {
 public:
  CWinApp() = default;
  virtual ~CWinApp() = default;
  CWinApp(const CWinApp&) = delete;
  CWinApp& operator=(const CWinApp&) = delete;

  // The framework's program entry: runs InitInstance with host. The
  // framework has no message loop of the application's own: whatever
  // InitInstance returns, the program ends afterwards. Returns the exit
  // status, 0.
  int RunStartup(DialogHost& host);

  // The start-up; false ends the program.
  virtual bool InitInstance() = 0;

  // The host of the running start-up. Only valid inside RunStartup.
  DialogHost& Host() const;
  // The caption of the framework's message boxes: the executable's file
  // name without its extension.
  std::string AppName() const { return Host().ApplicationName(); }

  // The main window while it is one; message boxes are owned by it.
  CDialog* m_pMainWnd = nullptr;

 private:
  DialogHost* m_host = nullptr;
};

}  // namespace velmora::ui
