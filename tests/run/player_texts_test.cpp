// The one list of the player's texts: every text the applier can show is
// in it, so that whoever asks it which texts break the line gets them all.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "patch/package_error.h"
#include "run/player_texts.h"

namespace velmora {
namespace {

// Whether text is one of the list's texts with its %s, if any, filled, or
// one of them after the package's name.
bool FromTheList(const std::string& text, const std::string& argument, const std::string& second) {
  return std::ranges::any_of(kPlayerTexts, [&](std::string_view listed) {
    return package_messages::Format(listed, argument) == text ||
           package_messages::Format(package_messages::Format(listed, argument), second) == text ||
           argument + std::string(listed) == text;
  });
}

TEST(PlayerTextsTest, EveryTextOfTheApplierIsListed) {
  // The kinds in their declared order, up to the last one.
  const auto last = static_cast<int>(PackageErrorKind::kNoRoom);
  int withText = 0;
  for (int kind = 0; kind <= last; ++kind) {
    SCOPED_TRACE(kind);
    PackageError error;
    error.kind = static_cast<PackageErrorKind>(kind);
    error.package = "patch1.2.6.vlmr";
    error.path = "game/data/a.dat";
    error.needed = 2048;
    const std::optional<std::string> text = PackageErrorText(error);
    if (!text) continue;
    ++withText;
    EXPECT_TRUE(FromTheList(*text, error.package, "2 KB") || FromTheList(*text, error.path, "2 KB"))
        << *text;
  }
  EXPECT_GT(withText, 10);
}

TEST(PlayerTextsTest, TheTextsThatBreakTheLine) {
  std::vector<std::string_view> breaking;
  for (const std::string_view text : kPlayerTexts) {
    if (CarriesLineBreak(text)) breaking.push_back(text);
  }
  EXPECT_EQ(breaking, (std::vector<std::string_view>{
                          kGap,
                          kNotAFile,
                          kChangedWhileRepaired,
                          package_messages::kOpenPackage,
                          package_messages::kOpenModified,
                          package_messages::kOpenAdded,
                          package_messages::kNotOldVersion,
                          package_messages::kWriteFailed,
                          package_messages::kCannotReplace,
                      }));
  EXPECT_FALSE(CarriesLineBreak(kUpdateFailedText));
}

}  // namespace
}  // namespace velmora
