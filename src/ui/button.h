// A button object of the dialog framework: attached to one control of a
// dialog by data exchange, it enables and disables that control.
#pragma once

#include "ui/dialog_host.h"

namespace velmora::ui {

class CButton {
 public:
  CButton() = default;
  CButton(const CButton&) = delete;
  CButton& operator=(const CButton&) = delete;

  bool IsAttached() const { return m_host != nullptr; }
  void Attach(DialogHost& host, int id);
  int GetDlgCtrlID() const { return m_id; }

  // Does nothing while not attached or while the window does not exist.
  void EnableWindow(bool enable = true);
  bool IsWindowEnabled() const;

 private:
  DialogHost* m_host = nullptr;
  int m_id = 0;
};

}  // namespace velmora::ui
