// Reading a patch package: its header, its decompressed body and the
// sections in it. Shared by the applier and the inspector, so both report a
// broken package with the same messages and neither reads past the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "install/packed_version.h"
#include "patch/package_layout.h"
#include "patch/signature.h"

namespace velmora {

class MessageBoxSink;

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
inline constexpr std::string_view kWriteFailed =
    "写入文件[%s]失败!\n请确认磁盘空间足够且游戏不在运行。";

// The message with its one %s replaced by argument, whatever its length.
std::string Format(std::string_view message, std::string_view argument);
}  // namespace package_messages

// Why loading stopped. Only kOk leaves a body; every other value but
// kShortHeader and kShortBody has shown its message already.
enum class LoadStatus {
  kOk,
  kCannotOpen,
  kShortHeader,
  kBadMagic,
  kWrongVersion,
  kShortBody,
  kDecompressFailed,
  kLengthMismatch,
  kNoValidSignature,  // keys were given, and none of them signed the package
};

struct PackageHeader {
  std::uint32_t magic = 0;
  package::Compression compression = package::Compression::kBzip2;
  PackedVersion version;
  std::uint32_t uncompressedSize = 0;
};

// The decompressed body: exactly header.uncompressedSize meaningful bytes
// (the buffer holds the decompressor's slack beyond them).
struct PackageBody {
  PackageHeader header;
  std::unique_ptr<unsigned char[]> bytes;
  std::size_t size = 0;
};

// Opens path (the package directory followed by name), checks the header,
// and the version when expected is given, reads the body in one read,
// closes the file and decompresses. With keys, the whole file is read into
// one buffer, and only a valid signature by one of them lets the bytes it
// covers go on to the decompressor. Failures are shown through messages
// with name, as the applier shows them. Throws std::bad_alloc when a buffer
// cannot be had. The compressed buffer is released before this returns.
LoadStatus LoadPackage(const std::string& path, const std::string& name,
                       std::optional<PackedVersion> expected, const PublisherKeys& keys,
                       MessageBoxSink& messages, PackageBody* body);
// The same without keys, as a build without keys reads every package.
LoadStatus LoadPackage(const std::string& path, const std::string& name,
                       std::optional<PackedVersion> expected, MessageBoxSink& messages,
                       PackageBody* body);

// One section of the body, checked for bounds and for a Name that stays
// below the game directory. Views point into the body.
struct SectionView {
  std::uint32_t tag = 0;
  std::uint32_t finalSize = 0;
  std::string name;  // the Name up to its NUL, as UTF-8: the text appended to the game directory
  const unsigned char* data = nullptr;
  std::uint32_t dataLength = 0;
  std::size_t next = 0;  // offset of the following section
};

enum class SectionStatus {
  kSection,  // *section describes a well-formed MODI or ADDF section
  kEnd,      // the terminating zero tag
  kInvalid,  // unknown tag, out of bounds, bad Name or chunk list
};

// Reads the section at offset of body[0, size). Everything the applier
// relies on is checked here, before any target is opened: the fixed fields,
// the Name (L >= 1, a NUL within L bytes, no absolute path, drive or device
// prefix, ".." component or device name) and the Data lie within the body,
// and a MODI chunk list consists of whole records within D.
SectionStatus ReadSection(const unsigned char* body, std::size_t size, std::size_t offset,
                          SectionView* section);

// True when a Name (UTF-8) would stay below the directory it is appended to
// and reach a file there: no component is a reserved Windows device name.
// Packages are made on one system and applied on another, so this holds on
// every platform.
bool NameStaysInside(std::string_view name);

// True when one Name component is a Windows device (CON, PRN, AUX, NUL,
// COM1-COM9, LPT1-LPT9, CONIN$, CONOUT$) in any letter case, also with an
// extension or trailing dots or spaces ("com1.dat", "NUL .txt").
bool IsReservedDeviceName(std::string_view component);

// True when the chunk list data[0, length) is whole records back to back.
bool ChunkListIsWhole(const unsigned char* data, std::size_t length);

}  // namespace velmora
