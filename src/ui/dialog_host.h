// What the dialog layer needs of whoever draws the window. The dialog logic
// talks to this interface only; the Win32, Qt and scripted hosts implement it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "run/message_box.h"
#include "ui/dialog_template.h"

namespace velmora::ui {

using IconHandle = const void*;  // owned by the host, valid for its life

// Callbacks from the host into the running dialog.
class DialogEvents {
 public:
  virtual ~DialogEvents() = default;
  // Once the controls exist. True: the host gives the focus to the first
  // control in tab order.
  virtual bool HandleInitDialog() = 0;
  // A command: id of the control (IDOK for Enter, IDCANCEL for Esc and the
  // close box), notification code (0 = BN_CLICKED).
  virtual void HandleCommand(int id, int notification) = 0;
  // A paint request. False: the host paints as usual.
  virtual bool HandlePaint() = 0;
  // The icon to show while the window is dragged minimized.
  virtual IconHandle HandleQueryDragIcon() = 0;
};

class DialogHost : public MessageBoxSink {
 public:
  // Builds the window from the template (the Win32 host takes the resource
  // of the same id), calls HandleInitDialog, routes commands until
  // EndDialog, destroys the window and returns EndDialog's result.
  virtual int RunModal(const DialogTemplate& dialogTemplate, DialogEvents& events) = 0;
  virtual void EndDialog(int result) = 0;
  // True between the window's creation and its destruction.
  virtual bool HasWindow() const = 0;

  virtual std::string GetItemText(int id) = 0;
  virtual void SetItemText(int id, const std::string& text) = 0;
  virtual bool IsChecked(int id) = 0;
  virtual void SetChecked(int id, bool checked) = 0;
  virtual bool IsEnabled(int id) = 0;
  virtual void EnableItem(int id, bool enabled) = 0;
  // Repaints the control at once, without processing other messages.
  virtual void UpdateItemNow(int id) = 0;

  // Keeps the window answering while a handler waits for work done on
  // another thread (CWorkThread): handles the window's messages as the
  // modal loop does until finished() is true. finished runs on this
  // thread, before the first wait and after every wake-up.
  virtual void AnswerUntil(const std::function<bool()>& finished) = 0;
  // Callable from any thread: wakes AnswerUntil so that it asks finished
  // again.
  virtual void WakeAnswering() = 0;

  virtual IconHandle LoadAppIcon(int resourceId) = 0;
  virtual void SetWindowIcon(IconHandle icon, bool big) = 0;

  // Minimized painting.
  virtual bool IsMinimized() = 0;
  virtual int StandardIconWidth() = 0;
  virtual int StandardIconHeight() = 0;
  virtual int ClientWidth() = 0;
  virtual int ClientHeight() = 0;
  // Begins painting, erases the icon background, draws icon at (x, y) in
  // client coordinates, ends painting.
  virtual void PaintIcon(IconHandle icon, int x, int y) = 0;

  // The folder chooser, owned by the dialog: file-system folders only.
  // nullopt when cancelled or when the choice has no file-system path.
  // chose is set to true when the user picked something, even without a
  // path (the dialog then still refreshes its members).
  virtual std::optional<std::string> BrowseForFolder(const std::string& title, bool* chose) = 0;

  // The executable's file name without its extension.
  virtual std::string ApplicationName() = 0;
};

}  // namespace velmora::ui
