// The Windows host of the dialog layer: the real dialog box built from the
// program's resource template, the system's message boxes and the shell's
// folder chooser. Texts are UTF-8 on this side and UTF-16 towards Windows.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "ui/dialog_host.h"

namespace velmora::ui {

class Win32DialogHost final : public DialogHost {
 public:
  // Resources (dialog templates, icons) come from the program's own module.
  Win32DialogHost();
  ~Win32DialogHost() override = default;
  Win32DialogHost(const Win32DialogHost&) = delete;
  Win32DialogHost& operator=(const Win32DialogHost&) = delete;

  int RunModal(const DialogTemplate& dialogTemplate, DialogEvents& events) override;
  void EndDialog(int result) override;
  bool HasWindow() const override { return m_window != nullptr; }

  std::string GetItemText(int id) override;
  void SetItemText(int id, const std::string& text) override;
  bool IsChecked(int id) override;
  void SetChecked(int id, bool checked) override;
  bool IsEnabled(int id) override;
  void EnableItem(int id, bool enabled) override;
  void UpdateItemNow(int id) override;
  void AnswerUntil(const std::function<bool()>& finished) override;
  void WakeAnswering() override;

  IconHandle LoadAppIcon(int resourceId) override;
  void SetWindowIcon(IconHandle icon, bool big) override;

  bool IsMinimized() override;
  int StandardIconWidth() override;
  int StandardIconHeight() override;
  int ClientWidth() override;
  int ClientHeight() override;
  void PaintIcon(IconHandle icon, int x, int y) override;

  std::optional<std::string> BrowseForFolder(const std::string& title, bool* chose) override;

  std::string ApplicationName() override;

  void Show(const MessageBoxRequest& request) override;

  // The dialog procedure's way back into the host; not for other callers.
  struct Procedure;

 private:
  void* m_instance;          // HINSTANCE of the program
  void* m_window = nullptr;  // HWND of the running dialog
  DialogEvents* m_events = nullptr;
  std::exception_ptr m_failure;  // thrown in a handler, rethrown after the modal run
};

}  // namespace velmora::ui
