/*
 * Passes the text to the host as a message box, choosing the owner when the call is made.
 */
#include "ui/app_message_box.h"

#include <string>

namespace velmora::ui {

void AfxMessageBox(DialogHost& host, std::string_view text) {
  host.Show({std::string(text), MessageIcon::kExclamation,
             host.HasWindow() ? MessageOwner::kMainWindow : MessageOwner::kNone,
             MessageCaption::kApplicationName});
}

}  // namespace velmora::ui
