// What the player is told during an update run, in the window's boxes and
// status line and on the command line alike: every text in one place, so
// that the window, `velmora-patch update` and the tests say the same. The
// package applier's own messages are those of patch/package_error.h;
// kPlayerTexts lists both, so that whoever shows a text (the console,
// which escapes the Names in it) can tell which of them carry a line break.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "patch/package_error.h"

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
    "更新被中断，补丁可能只装了一部分。再运行一次同样的命令就能完成更新。";

// The release feed: when it cannot be read or is refused, the run goes on
// with the packages in var/kiv/ alone.
inline constexpr const char* kFeedUnreadableText =
    "无法连接更新服务器，将只安装已下载到 var/kiv 的更新文件。";
inline constexpr const char* kFeedRefusedText =
    "更新服务器上的更新列表没有有效的发行者签名或已过期，将只安装已下载到 var/kiv 的更新文件。";

// The texts that name a package or a version, %s standing for it.
inline constexpr std::string_view kNoPackageFound = "没有发现%s";
inline constexpr std::string_view kUpdating = "正在更新 %s";
inline constexpr std::string_view kPackageFailed = "更新%s失败!";
inline constexpr std::string_view kReachedVersion = "成功更新到 %s";
// A missing package ends discovery: the first %s is the missing one, the
// second the packages found after it.
inline constexpr std::string_view kGap =
    "没有发现%s，%s没有安装。\n请先下载缺少的补丁，再更新一次。";

// While a package downloads, the patch line: kDownloading, then the
// percentage, the speed and kTimeLeft, each after two spaces (speed and
// time once they can be told), in the style of the applier's percentage.
inline constexpr std::string_view kDownloading = "正在下载 %s";
inline constexpr std::string_view kTimeLeft = "还需 %s";
inline constexpr std::string_view kDownloadFailed = "下载%s失败!";
inline constexpr std::string_view kDownloadFailedBox = "下载%s失败，请检查网络后再更新一次。";

inline std::string NoPackageFoundText(const std::string& packageName) {
  return package_messages::Format(kNoPackageFound, packageName);
}
inline std::string UpdatingStatus(const std::string& packageName) {
  return package_messages::Format(kUpdating, packageName);
}
inline std::string PackageFailedStatus(const std::string& packageName) {
  return package_messages::Format(kPackageFailed, packageName);
}
// While a package downloads: "正在下载 patch1.2.6.vlmr  42%  1.5 MB/s  还需 12 秒";
// speed and time are left out while they cannot be told.
inline std::string DownloadingStatus(const std::string& packageName, int percent,
                                     const std::string& speed, const std::string& timeLeft) {
  std::string text =
      package_messages::Format(kDownloading, packageName) + "  " + std::to_string(percent) + "%";
  if (!speed.empty()) text += "  " + speed;
  if (!timeLeft.empty()) text += "  " + package_messages::Format(kTimeLeft, timeLeft);
  return text;
}
// "12 秒", "3 分 5 秒", "1 小时 4 分".
inline std::string TimeLeftText(long long seconds) {
  if (seconds < 60) return std::to_string(seconds) + " 秒";
  if (seconds < 3600) {
    return std::to_string(seconds / 60) + " 分 " + std::to_string(seconds % 60) + " 秒";
  }
  return std::to_string(seconds / 3600) + " 小时 " + std::to_string(seconds % 3600 / 60) + " 分";
}
inline std::string DownloadFailedStatus(const std::string& packageName) {
  return package_messages::Format(kDownloadFailed, packageName);
}
inline std::string DownloadFailedText(const std::string& packageName) {
  return package_messages::Format(kDownloadFailedBox, packageName);
}
inline std::string ReachedVersionStatus(const std::string& version) {
  return package_messages::Format(kReachedVersion, version);
}

// kGap for the missing package and those left after it: the first few
// named, then how many there are, so that the player knows the update
// stopped short and what to fetch.
inline std::string GapText(const std::string& missingName,
                           const std::vector<std::string>& leftOut) {
  constexpr std::size_t kNamed = 3;
  std::string left;
  for (std::size_t i = 0; i < leftOut.size() && i < kNamed; ++i) {
    if (i > 0) left += "、";
    left += leftOut[i];
  }
  if (leftOut.size() > kNamed) left += "等" + std::to_string(leftOut.size()) + "个补丁";
  // Both filled in one pass: a name may hold a "%s" of its own.
  const std::size_t first = kGap.find("%s");
  const std::size_t second = kGap.find("%s", first + 2);
  std::string text(kGap.substr(0, first));
  text += missingName;
  text.append(kGap.substr(first + 2, second - first - 2));
  text += left;
  text.append(kGap.substr(second + 2));
  return text;
}

// Checking and repairing the game's files against the publisher's list of
// them (the window's 修复 button, `velmora-patch check` and `repair`).
inline constexpr const char* kRepairButtonText = "修复";
inline constexpr const char* kCheckingFilesStatus = "正在检查游戏文件";
inline constexpr const char* kRepairingFilesStatus = "正在修复游戏文件";
inline constexpr const char* kGameRunningRepairText =
    "请退出正在运行的游戏才可以检查和修复游戏文件。";
inline constexpr const char* kFilesIntactText = "游戏文件完好!";
inline constexpr const char* kRepairSucceededText = "修复成功!";
inline constexpr const char* kRepairFailedText = "修复失败!";
inline constexpr const char* kNoRepairSourceText = "没有设置更新服务器，无法检查和修复游戏文件。";
inline constexpr const char* kNoManifestText = "读取文件清单失败，请检查网络连接。";
inline constexpr const char* kBadManifestText = "文件清单无效!";
inline constexpr const char* kOtherManifestText = "文件清单不是当前游戏版本的!";
inline constexpr const char* kNoRepairDataText = "下载修复数据失败，请检查网络连接。";
inline constexpr const char* kBadRepairDataText = "下载的修复数据有误!";
inline constexpr const char* kRepairFilesHint = "请修复游戏文件。";
inline constexpr std::string_view kDamagedFiles = "发现%s个游戏文件缺失或损坏";
inline constexpr std::string_view kRepairedFiles = "已修复%s个游戏文件";
inline constexpr std::string_view kNotAFile = "[%s]不是文件，无法修复!\n请先移走它。";
inline constexpr std::string_view kChangedWhileRepaired =
    "文件[%s]在修复时被改动!\n请确认游戏不在运行。";
// An update that met a file that is not the version before it, repaired
// from the store on the way.
inline constexpr std::string_view kRepairedBeforeUpdate = "文件[%s]不是更新前的版本，已修复。";

// The Names of a result, one a line, the first ten of them.
inline std::string FileListLines(const std::vector<std::string>& names) {
  std::string lines;
  for (std::size_t i = 0; i < names.size() && i < 10; ++i) lines += "\n" + names[i];
  if (names.size() > 10) lines += "\n……";
  return lines;
}
inline std::string DamagedFilesStatus(std::size_t count) {
  return package_messages::Format(kDamagedFiles, std::to_string(count));
}
inline std::string DamagedFilesText(const std::vector<std::string>& names) {
  return DamagedFilesStatus(names.size()) + "：" + FileListLines(names) + "\n" + kRepairFilesHint;
}
inline std::string RepairedFilesStatus(std::size_t count) {
  return package_messages::Format(kRepairedFiles, std::to_string(count));
}
inline std::string RepairedFilesText(const std::vector<std::string>& names) {
  return std::string(kRepairSucceededText) + "\n" + RepairedFilesStatus(names.size()) + "：" +
         FileListLines(names);
}
inline std::string NotAFileText(const std::string& name) {
  return package_messages::Format(kNotAFile, name);
}
inline std::string ChangedWhileRepairedText(const std::string& name) {
  return package_messages::Format(kChangedWhileRepaired, name);
}
inline std::string RepairedBeforeUpdateText(const std::string& name) {
  return package_messages::Format(kRepairedBeforeUpdate, name);
}

// Every text the player can read: the run's above and the applier's. A
// new text goes here too; a test holds every text PackageErrorText gives
// to this list.
inline constexpr std::string_view kPlayerTexts[] = {
    kSecondInstallerText,
    kNoVersionText,
    kNoGameDirectoryText,
    kNoUpdateModeText,
    kCheckGameNotRunningText,
    kGameRunningText,
    kUpdateFailedText,
    kUpdateSucceededText,
    kFeedUnreadableText,
    kFeedRefusedText,
    kNoPackageFound,
    kUpdating,
    kPackageFailed,
    kReachedVersion,
    kGap,
    kInterruptedText,
    kDownloading,
    kTimeLeft,
    kDownloadFailed,
    kDownloadFailedBox,
    kRepairButtonText,
    kCheckingFilesStatus,
    kRepairingFilesStatus,
    kGameRunningRepairText,
    kFilesIntactText,
    kRepairSucceededText,
    kRepairFailedText,
    kNoRepairSourceText,
    kNoManifestText,
    kBadManifestText,
    kOtherManifestText,
    kNoRepairDataText,
    kBadRepairDataText,
    kRepairFilesHint,
    kDamagedFiles,
    kRepairedFiles,
    kNotAFile,
    kChangedWhileRepaired,
    kRepairedBeforeUpdate,
    package_messages::kOpenPackage,
    package_messages::kNotPackage,
    package_messages::kWrongVersion,
    package_messages::kBzip2Failed,
    package_messages::kBzip2Length,
    package_messages::kLzo1xFailed,
    package_messages::kInvalidSection,
    package_messages::kOpenModified,
    package_messages::kOpenAdded,
    package_messages::kNoValidSignature,
    package_messages::kNotOldVersion,
    package_messages::kWriteFailed,
    package_messages::kCannotReplace,
    package_messages::kNoRoom,
};

// Whether text breaks the line itself: a box shows it on two lines, and a
// console must keep that break while it escapes the control bytes of the
// Name put in place of the %s.
constexpr bool CarriesLineBreak(std::string_view text) {
  return text.find('\n') != std::string_view::npos;
}

// Only the texts that name something can carry a break from outside.
static_assert(std::ranges::all_of(kPlayerTexts, [](std::string_view text) {
  return !CarriesLineBreak(text) || text.find("%s") != std::string_view::npos;
}));

}  // namespace velmora
