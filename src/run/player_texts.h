// What the player is told during an update run, in the window's boxes and
// status line and on the command line alike: every text in one place, so
// that the window, `velmora-patch update` and the tests say the same. The
// package applier's own messages are those of patch/package_error.h.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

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

// The command line's Ctrl-C: the run ends at once, and running it again
// finishes what was cut off.
inline constexpr const char* kInterruptedText =
    "更新被中断，补丁可能只装了一部分。\n再运行一次同样的命令就能完成更新。";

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
inline std::string ReachedVersionStatus(const std::string& version) {
  return "成功更新到 " + version;
}

// A missing package ends discovery: the packages found after it are named
// (the first few, then how many there are), so that the player knows the
// update stopped short and what to fetch.
inline constexpr const char* kGapTextStart = "没有发现";
inline constexpr const char* kGapTextEnd = "没有安装。\n请先下载缺少的补丁，再更新一次。";
inline std::string GapText(const std::string& missingName,
                           const std::vector<std::string>& leftOut) {
  constexpr std::size_t kNamed = 3;
  std::string text = kGapTextStart + missingName + "，";
  for (std::size_t i = 0; i < leftOut.size() && i < kNamed; ++i) {
    if (i > 0) text += "、";
    text += leftOut[i];
  }
  if (leftOut.size() > kNamed) text += "等" + std::to_string(leftOut.size()) + "个补丁";
  return text + kGapTextEnd;
}

}  // namespace velmora
