// Build-time tool: turns the readable pixel map of the application icon
// (mainframe_icon.txt) into a Windows .ico file with one 16-colour image per
// "image" block. It runs on the build machine, so it uses nothing but the
// C++ standard library.
//
//   make_icon INPUT.txt OUTPUT.ico
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "icon_pixel_map.h"

namespace {

using velmora::icon::HexDigit;
using velmora::icon::PixelImage;
using velmora::icon::PixelMap;

void Put16(std::vector<std::uint8_t>& out, unsigned v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  Put16(out, v & 0xffff);
  Put16(out, v >> 16);
}

// One image as stored in an icon resource: BITMAPINFOHEADER with the doubled
// height, palette, 4-bit colour bitmap and 1-bit transparency mask, both
// bottom-up with rows padded to 32 bits.
std::vector<std::uint8_t> EncodeImage(const PixelMap& icon, const PixelImage& image) {
  const int n = image.size;
  const int colourStride = ((n * 4 + 31) / 32) * 4;
  const int maskStride = ((n + 31) / 32) * 4;
  std::vector<std::uint8_t> out;
  Put32(out, 40);                                 // biSize
  Put32(out, static_cast<std::uint32_t>(n));      // biWidth
  Put32(out, static_cast<std::uint32_t>(2 * n));  // biHeight: colour + mask
  Put16(out, 1);                                  // biPlanes
  Put16(out, 4);                                  // biBitCount
  Put32(out, 0);                                  // biCompression = BI_RGB
  Put32(out, static_cast<std::uint32_t>((colourStride + maskStride) * n));
  Put32(out, 0);
  Put32(out, 0);
  Put32(out, 0);  // biClrUsed: all 16
  Put32(out, 0);
  for (std::uint32_t rgb : icon.palette) {  // RGBQUAD: blue, green, red, 0
    out.push_back(static_cast<std::uint8_t>(rgb & 0xff));
    out.push_back(static_cast<std::uint8_t>((rgb >> 8) & 0xff));
    out.push_back(static_cast<std::uint8_t>((rgb >> 16) & 0xff));
    out.push_back(0);
  }
  for (int y = n - 1; y >= 0; --y) {
    std::vector<std::uint8_t> row(static_cast<std::size_t>(colourStride), 0);
    for (int x = 0; x < n; ++x) {
      char c = image.rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
      int index = c == '.' ? 0 : HexDigit(c);  // transparent: black under a set mask bit
      row[static_cast<std::size_t>(x / 2)] |=
          static_cast<std::uint8_t>(x % 2 == 0 ? index << 4 : index);
    }
    out.insert(out.end(), row.begin(), row.end());
  }
  for (int y = n - 1; y >= 0; --y) {
    std::vector<std::uint8_t> row(static_cast<std::size_t>(maskStride), 0);
    for (int x = 0; x < n; ++x)
      if (image.rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] == '.')
        row[static_cast<std::size_t>(x / 8)] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

std::vector<std::uint8_t> EncodeIcon(const PixelMap& icon) {
  std::vector<std::vector<std::uint8_t>> images;
  for (const PixelImage& image : icon.images) images.push_back(EncodeImage(icon, image));
  std::vector<std::uint8_t> out;
  Put16(out, 0);  // reserved
  Put16(out, 1);  // type: icon
  Put16(out, static_cast<unsigned>(images.size()));
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const int n = icon.images[i].size;
    out.push_back(static_cast<std::uint8_t>(n));  // width
    out.push_back(static_cast<std::uint8_t>(n));  // height
    out.push_back(16);                            // colours
    out.push_back(0);
    Put16(out, 1);  // planes
    Put16(out, 4);  // bits per pixel
    Put32(out, static_cast<std::uint32_t>(images[i].size()));
    Put32(out, offset);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  for (const auto& image : images) out.insert(out.end(), image.begin(), image.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: make_icon INPUT.txt OUTPUT.ico\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) {
    std::cerr << "make_icon: cannot read " << argv[1] << '\n';
    return 1;
  }
  PixelMap icon;
  velmora::icon::PixelMapError error;
  if (!velmora::icon::ReadPixelMap(text.str(), &icon, &error)) {
    std::cerr << "make_icon: line " << error.line << ": " << error.why << '\n';
    return 1;
  }
  const std::vector<std::uint8_t> bytes = EncodeIcon(icon);
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    std::cerr << "make_icon: cannot write " << argv[2] << '\n';
    std::remove(argv[2]);
    return 1;
  }
  return 0;
}
