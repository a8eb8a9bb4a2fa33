/*
 * Turns a PackageError value into the text a person reads. PackageErrorText picks a message by the
 * error's kind and fills it through one of three routes: the package name put in front, one "%s"
 * replaced, or the two-part text for missing disk space. Target paths go through Shortened first,
 * package names go in whole. The functions keep no state, and the system's own reason in the error
 * is not used here.
 */
#include "patch/package_error.h"

namespace velmora {

namespace package_messages {

// Replaces the first "%s" only and does not scan the argument, so a path that itself contains "%s"
// comes out unchanged. A message without a placeholder is returned as it is and the argument is
// dropped.
std::string Format(std::string_view message, std::string_view argument) {
  const std::size_t at = message.find("%s");
  if (at == std::string_view::npos) return std::string(message);
  std::string text;
  text.reserve(message.size() + argument.size());
  text.append(message.substr(0, at));
  text.append(argument);
  text.append(message.substr(at + 2));
  return text;
}

std::string RoomText(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024;
  constexpr std::uint64_t kMiB = kKiB * 1024;
  constexpr std::uint64_t kGiB = kMiB * 1024;
  // Below 1 MiB whole kilobytes are shown, rounded up: 1 byte gives "1 KB", 0 gives "0 KB".
  if (bytes < kMiB) return std::to_string((bytes + kKiB - 1) / kKiB) + " KB";
  const std::uint64_t unit = bytes < kGiB ? kMiB : kGiB;
  // Tenths, rounded up: never less than what is needed.
  const std::uint64_t tenths = bytes / unit * 10 + ((bytes % unit) * 10 + unit - 1) / unit;
  // The whole units and the remainder are scaled apart so that multiplying by ten cannot overflow.
  // One byte under 2 MiB gives 10 + 10 = 20 tenths, so the carry comes out right as "2.0 MB".
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) +
         (unit == kMiB ? " MB" : " GB");
}

namespace {

// UTF-8 continuation bytes have the form 10xxxxxx; any other byte begins a character.
bool StartsCharacter(unsigned char byte) { return (byte & 0xC0) != 0x80; }

}  // namespace

std::string Shortened(std::string_view path) {
  constexpr std::size_t kKept = 480;
  std::size_t characters = 0;
  std::size_t headEnd = path.size();
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (!StartsCharacter(static_cast<unsigned char>(path[i])) && i > 0) continue;
    // At this point 480 characters have been counted, so the 481st starts at i and the head ends
    // just before it.
    if (characters == kKept) headEnd = i;
    ++characters;
  }
  if (characters <= kShownWhole) return std::string(path);
  // Counted again from the end: the tail starts at the beginning of its
  // first character.
  std::size_t tailStart = path.size();
  // More than 1000 characters are present here, so head and tail cannot meet: of 1200 characters,
  // the middle 240 are dropped.
  for (std::size_t kept = 0; kept < kKept && tailStart > headEnd;) {
    --tailStart;
    if (StartsCharacter(static_cast<unsigned char>(path[tailStart]))) ++kept;
  }
  std::string shown(path.substr(0, headEnd));
  shown += "\xE2\x80\xA6";  // …
  shown.append(path.substr(tailStart));
  return shown;
}

}  // namespace package_messages

namespace {

namespace msg = package_messages;

std::string Named(const PackageError& error, std::string_view text) {
  std::string full = error.package;
  full.append(text);
  return full;
}

// Both %s filled in one pass: a package name may hold a "%s" of its own.
std::string NoRoomText(const PackageError& error) {
  const std::string_view message = msg::kNoRoom;
  // Neither search is checked: kNoRoom has to keep two placeholders, the name first and the room
  // second.
  const std::size_t first = message.find("%s");
  const std::size_t second = message.find("%s", first + 2);
  std::string text(message.substr(0, first));
  text += error.package;
  text.append(message.substr(first + 2, second - first - 2));
  text += msg::RoomText(error.needed);
  text.append(message.substr(second + 2));
  return text;
}

}  // namespace

std::optional<std::string> PackageErrorText(const PackageError& error) {
  // No default: a kind without a text here does not compile.
  switch (error.kind) {
    case PackageErrorKind::kCannotOpenPackage:
      // The bare file name between the brackets, not the path.
      return msg::Format(msg::kOpenPackage, error.package);
    case PackageErrorKind::kShortHeader:
    case PackageErrorKind::kShortBody:
      return std::nullopt;
    case PackageErrorKind::kNotPackage:
      return Named(error, msg::kNotPackage);
    case PackageErrorKind::kWrongVersion:
      return Named(error, msg::kWrongVersion);
    case PackageErrorKind::kBzip2Failed:
    case PackageErrorKind::kZstdFailed:
      return Named(error, msg::kBzip2Failed);
    case PackageErrorKind::kBzip2LengthMismatch:
    case PackageErrorKind::kZstdLengthMismatch:
      return Named(error, msg::kBzip2Length);
    case PackageErrorKind::kLzo1xFailed:
    case PackageErrorKind::kLzo1xLengthMismatch:
      return Named(error, msg::kLzo1xFailed);
    case PackageErrorKind::kNoValidSignature:
      return Named(error, msg::kNoValidSignature);
    case PackageErrorKind::kInvalidSection:
      return Named(error, msg::kInvalidSection);
    case PackageErrorKind::kCannotOpenModified:
      return msg::Format(msg::kOpenModified, msg::Shortened(error.path));
    case PackageErrorKind::kCannotOpenAdded:
      return msg::Format(msg::kOpenAdded, msg::Shortened(error.path));
    case PackageErrorKind::kWriteFailed:
      return msg::Format(msg::kWriteFailed, msg::Shortened(error.path));
    case PackageErrorKind::kNotOldVersion:
      return msg::Format(msg::kNotOldVersion, msg::Shortened(error.path));
    case PackageErrorKind::kCannotReplace:
      return msg::Format(msg::kCannotReplace, msg::Shortened(error.path));
    case PackageErrorKind::kNoRoom:
      return NoRoomText(error);
  }
  // Reached only by a value that is none of the enumerators.
  return std::nullopt;
}

}  // namespace velmora
