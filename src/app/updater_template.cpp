#include "app/updater_template.h"

#include "resource.h"
#include "run/player_texts.h"

namespace velmora {

// The resource script numbers the framework's own ids the way the framework
// does.
static_assert(IDOK == ui::kIdOk && IDCANCEL == ui::kIdCancel && IDC_STATIC == ui::kIdStatic);

using ui::ControlKind;

const ui::DialogTemplate& UpdaterDialogTemplate() {
  // Controls in template order, which is also the tab order and the order
  // in which the radio group is walked. Positions and sizes in dialog units.
  static const ui::DialogTemplate kTemplate{
      IDD_UPDATER_DIALOG,
      "Velmora 更新程序",
      0,
      0,
      283,
      203,
      "宋体",
      9,
      {
          {IDOK, ControlKind::kDefPushButton, "更新", 63, 182, 50, 14, ui::kStyleTabStop},
          {IDCANCEL, ControlKind::kPushButton, "退出", 163, 182, 50, 14, ui::kStyleTabStop},
          {IDC_STATIC, ControlKind::kLabel, "<<Velmora>> 目录：", 7, 13, 118, 9, ui::kStyleGroup},
          {IDC_GAME_DIR, ControlKind::kEdit, "", 7, 29, 242, 14,
           ui::kStyleReadOnly | ui::kStyleAutoHScroll | ui::kStyleBorder | ui::kStyleTabStop},
          {IDC_BROWSE, ControlKind::kPushButton, "...", 252, 28, 24, 16, ui::kStyleTabStop},
          {IDC_STATIC, ControlKind::kLabel, "补丁信息：", 7, 71, 46, 10, ui::kStyleGroup},
          {IDC_PATCH_INFO, ControlKind::kLabel, "无", 51, 71, 209, 10, ui::kStyleGroup},
          {IDC_MODE_ORIGINAL, ControlKind::kAutoRadio,
           "我的客户端是原始版本，我已下载了所有的补丁，我要更新至最新版本。", 9, 93, 265, 14,
           ui::kStyleGroup | ui::kStyleDisabled},
          {IDC_MODE_PATCHED, ControlKind::kAutoRadio,
           "我的客户端非原始版本，我已下载了需要的补丁，我要更新至最新版本。", 9, 113, 265, 14, 0},
          {IDC_STATIC, ControlKind::kLabel, "游戏信息：", 7, 53, 42, 9, ui::kStyleGroup},
          {IDC_GAME_INFO, ControlKind::kLabel, "无", 51, 53, 209, 9, ui::kStyleGroup},
          {IDC_STATIC, ControlKind::kLabel,
           "提示：\r\n"
           "1.请将本更新程序放至游戏安装目录，\r\n"
           "2.请将下载好的补丁放入游戏安装目录中的var\\kiv\\目录，\r\n"
           "3.原始版本指版本号最后一个数字为0，如：1.1.0, 1.2.0, 1.3.0",
           8, 135, 268, 39, ui::kStyleGroup},
      },
  };
  return kTemplate;
}

const ui::DialogTemplate& UpdaterRepairDialogTemplate() {
  static const ui::DialogTemplate kTemplate = [] {
    ui::DialogTemplate repair = UpdaterDialogTemplate();
    repair.id = IDD_UPDATER_REPAIR_DIALOG;
    // Three buttons as wide as two were, as far apart from each other as
    // from the dialog's edges; 修复 is reached after 更新 with Tab.
    repair.controls[0].x = 33;
    repair.controls[1].x = 199;
    repair.controls.insert(repair.controls.begin() + 1,
                           {IDC_REPAIR, ControlKind::kPushButton, kRepairButtonText, 116, 182, 50,
                            14, ui::kStyleTabStop});
    return repair;
  }();
  return kTemplate;
}

}  // namespace velmora
