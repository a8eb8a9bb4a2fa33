#include "patch/package_error.h"

namespace velmora {

namespace package_messages {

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

}  // namespace package_messages

namespace {

namespace msg = package_messages;

std::string Named(const PackageError& error, std::string_view text) {
  std::string full = error.package;
  full.append(text);
  return full;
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
      return msg::Format(msg::kOpenModified, error.path);
    case PackageErrorKind::kCannotOpenAdded:
      return msg::Format(msg::kOpenAdded, error.path);
    case PackageErrorKind::kWriteFailed:
      return msg::Format(msg::kWriteFailed, error.path);
    case PackageErrorKind::kNotOldVersion:
      return msg::Format(msg::kNotOldVersion, error.path);
  }
  return std::nullopt;
}

}  // namespace velmora
