// velmora-updater.exe: the installer's window on Windows. The player puts it
// into the game folder and starts it there; the game folder is the current
// directory at start, or the folder picked with "..." in the window.
#include <windows.h>
#include <commctrl.h>

#include "app/updater_main.h"
#include "patch/builtin_keys.h"
#include "ui/win32_host.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // The manifest asks for version 6 of the common controls; loading them
  // here makes the dialog's buttons and field take the system's look.
  INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&controls);

  velmora::ui::Win32DialogHost host;
  // A keyed build applies only packages signed by one of its keys; a bzip2
  // body is decoded on the machine's threads.
  const velmora::ApplyOptions options(velmora::BuiltInPublisherKeys(), 0, {});
  // A build with a feed address reads its feed before it looks in var/kiv/.
  return velmora::RunUpdater(host, options,
                             velmora::FeedOfBuild(velmora::BuiltInFeedUrl(), options.Keys()));
}
