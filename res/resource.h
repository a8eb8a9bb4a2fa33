// Resource identifiers shared by the resource script and the program.
#ifndef VELMORA_RES_RESOURCE_H
#define VELMORA_RES_RESOURCE_H

#define IDR_MAINFRAME 128
#define IDD_UPDATER_DIALOG 102
// The same dialog with a third button, 修复, for a build that can repair.
#define IDD_UPDATER_REPAIR_DIALOG 103
#define IDC_GAME_DIR 1000
#define IDC_BROWSE 1001
#define IDC_PATCH_INFO 1004
#define IDC_MODE_ORIGINAL 1005
#define IDC_MODE_PATCHED 1006
#define IDC_GAME_INFO 1007
#define IDC_REPAIR 1008

#ifndef IDOK
#define IDOK 1
#endif
#ifndef IDCANCEL
#define IDCANCEL 2
#endif
#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif

#endif
