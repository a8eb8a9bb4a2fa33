#include "console_text.h"

#include <cstdio>

#include "output.h"
#include "patch/package_reader.h"

namespace velmora::tool {

std::string Shown(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string shown;
  shown.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 0xF];
    } else {
      shown += c;
    }
  }
  return shown;
}

std::string ShownMessage(std::string_view text) {
  namespace msg = package_messages;
  // The messages with a line break of their own all carry a %s; the other
  // texts have no control byte, so any one there came with the Name.
  for (const std::string_view message :
       {msg::kOpenPackage, msg::kOpenModified, msg::kOpenAdded, msg::kWriteFailed}) {
    const std::size_t at = message.find("%s");
    const std::string_view prefix = message.substr(0, at);
    const std::string_view suffix = message.substr(at + 2);
    if (text.size() >= prefix.size() + suffix.size() && text.starts_with(prefix) &&
        text.ends_with(suffix)) {
      const std::string_view argument =
          text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
      return std::string(prefix) + Shown(argument) + std::string(suffix);
    }
  }
  return Shown(text);
}

void ToolConsole::Show(const MessageBoxRequest& request) {
  PrintPlayerText(ShownMessage(request.text));
}

}  // namespace velmora::tool
