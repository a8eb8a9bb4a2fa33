#include "console/console_text.h"

#include <cstdio>

#include "console/output.h"
#include "run/player_texts.h"

namespace velmora::tool {

namespace {

// The length of the well-formed UTF-8 character at text[at] (no overlong
// form, no surrogate, nothing past U+10FFFF), or 0.
std::size_t CharacterLength(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

void AppendEscaped(std::string& shown, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  shown += "\\x";
  shown += kHex[byte >> 4];
  shown += kHex[byte & 0xF];
}

}  // namespace

std::string Shown(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) {
      AppendEscaped(shown, byte);
      ++i;
      continue;
    }
    if (byte < 0x80) {
      shown += text[i++];
      continue;
    }
    const std::size_t length = CharacterLength(text, i);
    // C1 controls: U+0080 to U+009F in UTF-8, and the bytes 0x80 to 0x9F
    // outside any character, which a terminal in an 8-bit code page takes
    // as controls. Other bytes outside a character stay, as before.
    const bool c1 = length == 2 ? byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F
                                : length == 0 && byte <= 0x9F;
    const std::size_t taken = length == 0 ? 1 : length;
    for (std::size_t k = 0; k < taken; ++k) {
      if (c1) {
        AppendEscaped(shown, static_cast<unsigned char>(text[i + k]));
      } else {
        shown += text[i + k];
      }
    }
    i += taken;
  }
  return shown;
}

std::string ShownMessage(std::string_view text) {
  // Only a text with a line break of its own needs its parts told apart:
  // what stands between its first and its last %s is escaped, the frame
  // kept. In the others any control byte came with the Name.
  for (const std::string_view message : kPlayerTexts) {
    if (!CarriesLineBreak(message)) continue;
    const std::string_view prefix = message.substr(0, message.find("%s"));
    const std::string_view suffix = message.substr(message.rfind("%s") + 2);
    if (text.size() >= prefix.size() + suffix.size() && text.starts_with(prefix) &&
        text.ends_with(suffix)) {
      const std::string_view argument =
          text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
      return std::string(prefix) + Shown(argument) + std::string(suffix);
    }
  }
  return Shown(text);
}

}  // namespace velmora::tool
