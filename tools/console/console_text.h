// What velmora-patch prints. Names come from packages, file trees and the
// command line and may hold terminal control bytes, which would reach the
// terminal as escape sequences: they are shown as \xNN instead. Only the
// tool's output; message boxes keep the texts as they are.
#pragma once

#include <string>
#include <string_view>

namespace velmora::tool {

// text with every control byte written as \xNN (two hex digits): those
// below 0x20, 0x7F, and the C1 controls, U+0080 to U+009F as UTF-8 (both
// bytes) and the bytes 0x80 to 0x9F that belong to no UTF-8 character.
std::string Shown(std::string_view text);

// An applier message for the terminal: the Name or path that a message puts
// in place of its %s is shown as Shown() does, while the line break of the
// message's own text stays a line break.
std::string ShownMessage(std::string_view text);

}  // namespace velmora::tool
