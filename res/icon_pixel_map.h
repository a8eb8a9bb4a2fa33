// The one reader of the application icon's pixel map (mainframe_icon.txt),
// for the icon tool that makes the Windows .ico and for the Qt host that
// draws the same picture. Standard C++17 only: the icon tool is built with
// the build machine's own compiler in a cross build.
//
// The map: a "palette" block of sixteen "I RRGGBB" lines, then one
// "image N" block per size (N a multiple of 8 below 256) of N rows, top row
// first, one character per pixel: a palette index or '.' (transparent).
// Empty lines and lines starting with '#' are skipped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::icon {

struct PixelImage {
  int size = 0;                   // width = height
  std::vector<std::string> rows;  // top row first
};

struct PixelMap {
  std::array<std::uint32_t, 16> palette{};  // 0x00RRGGBB
  std::vector<PixelImage> images;
};

struct PixelMapError {
  int line = 0;  // 1-based; the last line for a fault of the whole map
  std::string why;
};

inline int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True with *map filled for a complete, well-formed map; false with *error
// naming the first fault otherwise.
inline bool ReadPixelMap(std::string_view text, PixelMap* map, PixelMapError* error) {
  PixelMap result;
  std::array<bool, 16> seen{};
  enum class Block { kNone, kPalette, kImage } block = Block::kNone;
  int line = 0;
  auto fail = [&](const char* why) {
    *error = {line, why};
    return false;
  };
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view row = text.substr(start, end - start);
    start = end + 1;
    ++line;
    if (!row.empty() && row.back() == '\r') row.remove_suffix(1);
    if (row.empty() || row[0] == '#') continue;
    if (row == "palette") {
      block = Block::kPalette;
    } else if (row.substr(0, 6) == "image ") {
      int size = 0;
      for (char c : row.substr(6)) {
        if (c < '0' || c > '9' || size > 255)
          return fail("image size must be a multiple of 8 below 256");
        size = size * 10 + (c - '0');
      }
      if (size <= 0 || size > 255 || size % 8 != 0)
        return fail("image size must be a multiple of 8 below 256");
      result.images.push_back({size, {}});
      block = Block::kImage;
    } else if (block == Block::kPalette) {
      if (row.size() != 8 || HexDigit(row[0]) < 0 || row[1] != ' ')
        return fail("palette entry must read 'I RRGGBB'");
      std::uint32_t rgb = 0;
      for (char c : row.substr(2)) {
        const int digit = HexDigit(c);
        if (digit < 0) return fail("bad colour digit");
        rgb = rgb * 16 + static_cast<std::uint32_t>(digit);
      }
      const auto index = static_cast<std::size_t>(HexDigit(row[0]));
      result.palette[index] = rgb;
      seen[index] = true;
    } else if (block == Block::kImage) {
      PixelImage& image = result.images.back();
      if (static_cast<int>(row.size()) != image.size) return fail("row has the wrong width");
      for (char c : row) {
        if (c != '.' && HexDigit(c) < 0) return fail("pixel must be a palette index or '.'");
      }
      if (static_cast<int>(image.rows.size()) == image.size) return fail("too many rows");
      image.rows.emplace_back(row);
    } else {
      return fail("text outside a block");
    }
  }
  for (bool s : seen) {
    if (!s) return fail("the palette needs all 16 entries");
  }
  if (result.images.empty()) return fail("no image");
  for (const PixelImage& image : result.images) {
    if (static_cast<int>(image.rows.size()) != image.size) return fail("an image lacks rows");
  }
  *map = std::move(result);
  return true;
}

}  // namespace velmora::icon
