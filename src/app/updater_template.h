// The updater's window template IDD_UPDATER_DIALOG as data, for the hosts
// that lay the window out themselves. The Windows resource script in res/
// spells out the same template.
#pragma once

#include "ui/dialog_template.h"

namespace velmora {

const ui::DialogTemplate& UpdaterDialogTemplate();

// IDD_UPDATER_REPAIR_DIALOG: the same with 修复 (IDC_REPAIR) between 更新
// and 退出, for a build that can check and repair the game's files.
const ui::DialogTemplate& UpdaterRepairDialogTemplate();

}  // namespace velmora
