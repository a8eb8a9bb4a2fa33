// Message boxes drawn with Qt Widgets. Knows nothing of the dialog logic:
// whoever owns a main window tells it which widget that is.
#pragma once

#include <functional>
#include <string>

#include "run/message_box.h"

class QWidget;

namespace velmora::ui {

class QtMessageBox final : public MessageBoxSink {
 public:
  // applicationName gives the caption of the framework's boxes.
  explicit QtMessageBox(std::function<std::string()> applicationName);

  // The window that owns the framework's boxes; nullptr for none.
  void SetMainWindow(QWidget* window) { m_mainWindow = window; }

  // A modal box with one OK button, parented to the main window when the
  // request names it. The applier's kind has the critical icon and an
  // empty title, which leaves the caption to the toolkit and the window
  // manager; the framework's kind has the warning icon and the
  // application's name.
  void Show(const MessageBoxRequest& request) override;

 private:
  std::function<std::string()> m_applicationName;
  QWidget* m_mainWindow = nullptr;
};

}  // namespace velmora::ui
