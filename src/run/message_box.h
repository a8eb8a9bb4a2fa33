// Modal message boxes, as the rest of the program asks for them.
//
// Two kinds exist: the patch applier's (error icon, the system's default
// caption) and the dialog framework's (exclamation icon, the application's
// name as caption). Both are owned by the main window once it exists: a box
// without an owner goes behind the window at one click on it, and the
// greyed window then looks hung.
// Whoever draws the box (a Win32 or Qt host, the console, a test recorder)
// implements MessageBoxSink; callers never know which one they talk to.
// Tests record the boxes with RecordingMessageBox (tests/doubles).
#pragma once

#include <string>
#include <string_view>

namespace velmora {

enum class MessageIcon { kError, kExclamation };
enum class MessageOwner { kNone, kMainWindow };
enum class MessageCaption { kSystemDefault, kApplicationName };

struct MessageBoxRequest {
  std::string text;  // UTF-8
  MessageIcon icon = MessageIcon::kError;
  MessageOwner owner = MessageOwner::kNone;
  MessageCaption caption = MessageCaption::kSystemDefault;

  bool operator==(const MessageBoxRequest&) const = default;
};

class MessageBoxSink {
 public:
  virtual ~MessageBoxSink() = default;
  // Shows one box with a single OK button and returns once it is dismissed.
  virtual void Show(const MessageBoxRequest& request) = 0;

  // The applier's style: error icon, default caption, owned by the main
  // window while there is one.
  void ShowError(std::string_view text) {
    Show({std::string(text), MessageIcon::kError, MessageOwner::kMainWindow,
          MessageCaption::kSystemDefault});
  }
};

}  // namespace velmora
