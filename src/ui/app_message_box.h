// The dialog framework's message box: OK only, the exclamation icon, the
// application's name as caption, owned by the main window while it exists.
#pragma once

#include <string_view>

#include "ui/dialog_host.h"

namespace velmora::ui {

// The program's one dialog is its main window, so a box shown while the
// host has a window is owned by it, and one shown before has no owner.
void AfxMessageBox(DialogHost& host, std::string_view text);

}  // namespace velmora::ui
