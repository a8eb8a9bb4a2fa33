// The one path-safety rule: how a Name would leave the game folder, which
// the reader refuses and the publishing tools name in their refusal.
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "patch/format1/reader.h"
#include "patch/section_name.h"

namespace velmora::test {
namespace {

TEST(NameEscape, EachWayOutIsNamedWithItsComponent) {
  const struct {
    std::string_view name;
    std::optional<NameEscape> escape;
    std::string_view component;
  } cases[] = {
      {"data/a.dat", std::nullopt, ""},
      {"a..b/c.", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"/abs.dat", NameEscape::kAbsolute, ""},
      {"\\\\server\\share", NameEscape::kAbsolute, ""},
      {"c:x.dat", NameEscape::kDrivePrefix, ""},
      {"a/../../x", NameEscape::kParent, ".."},
      {"a\\..", NameEscape::kParent, ".."},
      {"data/com1.dat", NameEscape::kDeviceName, "com1.dat"},
      {"NUL .txt/x", NameEscape::kDeviceName, "NUL .txt"},
      // The first way out in the Name counts.
      {"aux/../x", NameEscape::kDeviceName, "aux"},
      {"../aux", NameEscape::kParent, ".."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    std::string_view component;
    EXPECT_EQ(FindNameEscape(c.name, &component), c.escape);
    EXPECT_EQ(component, c.component);
    EXPECT_EQ(FindNameEscape(c.name), c.escape);
    EXPECT_EQ(NameStaysInside(c.name), !c.escape);
  }
}

}  // namespace
}  // namespace velmora::test
