// The updater's window template IDD_UPDATER_DIALOG as data, for the hosts
// that lay the window out themselves. The Windows resource script in res/
// spells out the same template.
#pragma once

#include "ui/dialog_template.h"

namespace velmora {

const ui::DialogTemplate& UpdaterDialogTemplate();

}  // namespace velmora
