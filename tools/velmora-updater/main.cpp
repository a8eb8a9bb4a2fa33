// velmora-updater: the installer's window on the Linux desktop. The game
// folder is the current directory at start, as on Windows, or the folder
// picked with "..." in the window.
#include <QApplication>

#include "app/updater_main.h"
#include "patch/builtin_keys.h"
#include "resource.h"
#include "ui/qt_host.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  velmora::ui::QtDialogHost host(IDR_MAINFRAME);
  // A keyed build applies only packages signed by one of its keys; a bzip2
  // body is decoded on the machine's threads.
  const velmora::ApplyOptions options(velmora::BuiltInPublisherKeys(), 0, {});
  // A build with a feed address reads its feed before it looks in var/kiv/.
  return velmora::RunUpdater(host, options,
                             velmora::FeedOfBuild(velmora::BuiltInFeedUrl(), options.Keys()));
}
