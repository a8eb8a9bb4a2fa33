// What stopped a patch package, kept as a value. The reader, the section
// walk and the applier return it and show nothing; PackageErrorText is the
// one place that knows the player's words for it, and whoever shows them
// (the applier's message box, the command-line tool) decides what else to
// add.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system_error.h"

namespace velmora {

// Texts shown for a broken package or target, UTF-8. Where a message is
// the package name followed by a text, the name is put directly in front.
namespace package_messages {
inline constexpr std::string_view kOpenPackage =
    "打开更新数据文件[%s]失败!\n请确认更新时游戏不在运行。";
inline constexpr std::string_view kNotPackage = "不是合法的更新文件!";
inline constexpr std::string_view kWrongVersion = "版本号错误!";
inline constexpr std::string_view kBzip2Failed = "解压错误!";
inline constexpr std::string_view kBzip2Length = "解压错误! 长度不匹配";
inline constexpr std::string_view kLzo1xFailed = "解压缩错误!";
inline constexpr std::string_view kInvalidSection = "含有不合法的数据节!";
inline constexpr std::string_view kOpenModified =
    "打开要更新的文件[%s]失败!\n请确认更新时游戏不在运行。";
inline constexpr std::string_view kOpenAdded = "增添文件[%s]失败!\n请确认更新时游戏不在运行。";
inline constexpr std::string_view kNoValidSignature = "没有有效的发行者签名!";
inline constexpr std::string_view kNotOldVersion = "文件[%s]不是更新前的版本!\n请先修复游戏文件。";
inline constexpr std::string_view kWriteFailed =
    "写入文件[%s]失败!\n请确认磁盘空间足够且游戏不在运行。";
// Format 2: a new file is built beside the installed one, then renamed over
// it; the rename is what a running game (holding the file open) stops.
inline constexpr std::string_view kCannotReplace = "替换文件[%s]失败!\n请确认更新时游戏不在运行。";
// Format 2 knows before the first write how much room its new files take:
// the package name, then that room.
inline constexpr std::string_view kNoRoom = "磁盘空间不足! 安装%s需要%s的可用空间。";

// The message with its one %s replaced by argument, whatever its length.
std::string Format(std::string_view message, std::string_view argument);

// Paths and Names of up to this many characters are shown whole.
inline constexpr std::size_t kShownWhole = 1000;

// bytes as kNoRoom shows them, rounded up: "512 KB", "99.2 MB", "1.5 GB"
// (1 KB = 1024 bytes, as the system's own folder windows count).
std::string RoomText(std::uint64_t bytes);

// path as a message shows it: whole up to kShownWhole characters (UTF-8
// code points; a byte that is none counts as one); a longer one, which
// only a crafted package makes, as its first and last 480 characters with
// "…" between, so that a message box still fits on the screen and a
// terminal line stays readable. Never cuts a character in two.
std::string Shortened(std::string_view path);
}  // namespace package_messages

// What failed. A new way of refusing a package is a new kind here and a
// new case in PackageErrorText, which the compiler asks for.
enum class PackageErrorKind {
  // Loading: nothing in the game folder has been touched.
  kCannotOpenPackage,    // the package file cannot be opened
  kShortHeader,          // fewer than 12 bytes of header
  kNotPackage,           // the magic is neither LZO1X nor bzip2
  kWrongVersion,         // the header's version is not the expected one
  kShortBody,            // the body cannot be read whole
  kBzip2Failed,          // the bzip2 decoder reported an error
  kBzip2LengthMismatch,  // the bzip2 body decoded to another length
  kLzo1xFailed,          // the LZO1X decoder reported an error
  kLzo1xLengthMismatch,  // the LZO1X body decoded to another length
  kNoValidSignature,     // keys were required, and none of them signed the package
  kZstdFailed,           // the zstd decoder reported an error (format 2)
  kZstdLengthMismatch,   // the zstd body decoded to another length (format 2)
  // The section walk: the sections before this one stay applied.
  kInvalidSection,      // unknown tag, out of bounds, bad Name or chunk list
  kCannotOpenModified,  // a MODI target cannot be opened
  kCannotOpenAdded,     // an ADDF target cannot be created
  kWriteFailed,         // writing, cutting or closing a target failed
  kNotOldVersion,       // a delta's target is neither its old nor its new version
  kCannotReplace,       // a built file cannot be renamed over its target (format 2)
  kNoRoom,              // the disk has less room than the package's new files need (format 2)
};

struct PackageError {
  PackageErrorKind kind = PackageErrorKind::kCannotOpenPackage;
  // The package's bare file name, which most texts begin with.
  std::string package;
  // The file concerned: the package's path, or the target's path (the game
  // directory followed by the section's Name) for the target kinds.
  std::string path;
  // The system's reason where a system call failed; none otherwise.
  platform::SystemError system;
  // kNoRoom: the bytes the package needs free.
  std::uint64_t needed = 0;

  bool operator==(const PackageError&) const = default;
};

// The text the player reads for error, exactly as the applier shows it;
// nullopt for the kinds the applier leaves to its caller to explain (a
// header or body that cannot be read whole).
std::optional<std::string> PackageErrorText(const PackageError& error);

}  // namespace velmora
