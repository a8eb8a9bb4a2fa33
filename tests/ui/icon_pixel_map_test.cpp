// The icon's pixel map reader shared by the icon tool and the Qt host: the
// project's own map, and the faults that stop the icon being built.
#include "icon_pixel_map.h"

#include <gtest/gtest.h>

#include <string>

#include "support/scratch_folder.h"

namespace velmora::icon {
namespace {

TEST(IconPixelMapTest, ReadsTheApplicationIcon) {
  const std::string text = test::ReadBytes(VELMORA_ICON_MAP_FILE);
  PixelMap map;
  PixelMapError error;
  ASSERT_TRUE(ReadPixelMap(text, &map, &error)) << error.line << ": " << error.why;
  ASSERT_EQ(map.images.size(), 2u);
  EXPECT_EQ(map.images[0].size, 32);
  EXPECT_EQ(map.images[1].size, 16);
  EXPECT_EQ(map.palette[0], 0x000000u);
  EXPECT_EQ(map.palette[1], 0x800000u);
  for (const PixelImage& image : map.images) {
    EXPECT_EQ(image.rows.size(), static_cast<std::size_t>(image.size));
  }
}

// Gives all 16 entries the same colour, as the cases below depend on the number of entries and not
// on their colours.
std::string Palette() {
  std::string text = "palette\n";
  for (int i = 0; i < 16; ++i) text += std::string(1, "0123456789abcdef"[i]) + " 00ff00\n";
  return text;
}

TEST(IconPixelMapTest, FaultsNameTheirLine) {
  const std::string rows8 = std::string(8, '.') + "\n";
  std::string eightRows;
  for (int i = 0; i < 8; ++i) eightRows += rows8;
  struct Case {
    std::string text;
    bool ok;
    // Counted from 1. It is 0 for an empty text, which has no line to name.
    int line;
    std::string why;
  };
  const Case cases[] = {
      {"# comment\r\n" + Palette() + "image 8\r\n" + eightRows, true, 0, ""},
      {Palette() + "image 8\n" + eightRows + rows8, false, 27, "too many rows"},
      {Palette() + "image 8\n" + rows8, false, 19, "an image lacks rows"},
      {Palette() + "image 12\n", false, 18, "image size must be a multiple of 8 below 256"},
      {Palette() + "image 8x\n", false, 18, "image size must be a multiple of 8 below 256"},
      {Palette() + "image 8\n" + "1234567\n", false, 19, "row has the wrong width"},
      {Palette() + "image 8\n" + "1234567g\n", false, 19, "pixel must be a palette index or '.'"},
      {"palette\n0 00ff00\nimage 8\n" + eightRows, false, 11, "the palette needs all 16 entries"},
      {"palette\n0 00ff0\n", false, 2, "palette entry must read 'I RRGGBB'"},
      {"palette\n0 00ff0x\n", false, 2, "bad colour digit"},
      {"8 ........\n", false, 1, "text outside a block"},
      {Palette(), false, 17, "no image"},
      {"", false, 0, "the palette needs all 16 entries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    PixelMap map;
    PixelMapError error;
    EXPECT_EQ(ReadPixelMap(c.text, &map, &error), c.ok);
    // On success only the return value is compared.
    if (!c.ok) {
      EXPECT_EQ(error.line, c.line);
      EXPECT_EQ(error.why, c.why);
    }
  }
}

}  // namespace
}  // namespace velmora::icon
