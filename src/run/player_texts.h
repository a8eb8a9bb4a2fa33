// What the player is told during an update run, in the window's boxes and
// status line and on the command line alike: every text in one place, so
// that the window, `velmora-patch update` and the tests say the same. The
// package applier's own messages are those of patch/package_error.h.
#pragma once

#include <string>

namespace velmora {

// Before any package is looked for.
inline constexpr const char* kSecondInstallerText = "更新程序正在运行，同时只能运行一个更新程序。";
inline constexpr const char* kNoVersionText =
    "你所选择的目录没找到版本信息，请确定在该目录的update.ini文件中有正确的版本信息！";
inline constexpr const char* kNoGameDirectoryText = "请先选择游戏目录";
inline constexpr const char* kNoUpdateModeText = "请选择更新方式";

// The game must not run while packages are applied.
inline constexpr const char* kCheckGameNotRunningText = "请确认游戏不在运行!";
inline constexpr const char* kGameRunningText = "请退出正在运行的游戏才可以正确更新。";

// The run's end: one box each.
inline constexpr const char* kUpdateFailedText = "更新失败!";
inline constexpr const char* kUpdateSucceededText = "更新成功!";

// The release feed: when it cannot be read or is refused, the run goes on
// with the packages in var/kiv/ alone.
inline constexpr const char* kFeedUnreadableText =
    "无法连接更新服务器，将只安装已下载到 var/kiv 的更新文件。";
inline constexpr const char* kFeedRefusedText =
    "更新服务器上的更新列表没有有效的发行者签名或已过期，将只安装已下载到 var/kiv 的更新文件。";

// The texts that name a package or a version.
inline std::string NoPackageFoundText(const std::string& packageName) {
  return "没有发现" + packageName;
}
inline std::string UpdatingStatus(const std::string& packageName) {
  return "正在更新 " + packageName;
}
inline std::string PackageFailedStatus(const std::string& packageName) {
  return "更新" + packageName + "失败!";
}
// While a package downloads: "正在下载 patch1.2.6.vlmr  42%  1.5 MB/s  还需 12 秒";
// speed and time are left out while they cannot be told.
inline std::string DownloadingStatus(const std::string& packageName, int percent,
                                     const std::string& speed, const std::string& timeLeft) {
  std::string text = "正在下载 " + packageName + "  " + std::to_string(percent) + "%";
  if (!speed.empty()) text += "  " + speed;
  if (!timeLeft.empty()) text += "  还需 " + timeLeft;
  return text;
}
inline std::string DownloadFailedStatus(const std::string& packageName) {
  return "下载" + packageName + "失败!";
}
inline std::string DownloadFailedText(const std::string& packageName) {
  return "下载" + packageName + "失败，请检查网络后再更新一次。";
}
inline std::string ReachedVersionStatus(const std::string& version) {
  return "成功更新到 " + version;
}

}  // namespace velmora
