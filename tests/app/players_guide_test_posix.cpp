// The players' guide covers every text the window can show: each player
// text, each of the applier's messages and each choice of the window is
// quoted there (a text with a line break or a name in it piece by piece),
// so that a new text cannot reach the players without its explanation.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "app/updater_template.h"
#include "run/player_texts.h"

namespace velmora::test {
namespace {

std::string Guide() {
  std::ifstream in(VELMORA_PLAYERS_GUIDE, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The pieces of text between its line breaks and its placeholders.
std::vector<std::string> Pieces(std::string_view text) {
  std::vector<std::string> pieces;
  std::string piece;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool placeholder = text.substr(i, 2) == "%s";
    if (text[i] == '\n' || placeholder) {
      if (!piece.empty()) pieces.push_back(piece);
      piece.clear();
      if (placeholder) ++i;
      continue;
    }
    piece += text[i];
  }
  if (!piece.empty()) pieces.push_back(piece);
  return pieces;
}

TEST(PlayersGuide, QuotesEveryTextTheWindowShows) {
  const std::string guide = Guide();
  ASSERT_FALSE(guide.empty());
  // Every text of the one list, and the window's own.
  std::vector<std::string> texts(std::begin(kPlayerTexts), std::end(kPlayerTexts));
  for (const char* text :
       {kRepairButtonText, kCheckingFilesStatus, kRepairingFilesStatus, kGameRunningRepairText,
        kFilesIntactText, kRepairSucceededText, kRepairFailedText, kNoRepairSourceText,
        kNoManifestText, kBadManifestText, kOtherManifestText, kNoRepairDataText,
        kBadRepairDataText, kRepairFilesHint, "你当前版本是 %s", "请选<<Velmora>>所在的文件夹："}) {
    texts.emplace_back(text);
  }
  for (const ui::ControlTemplate& control : UpdaterDialogTemplate().controls) {
    if (control.kind == ui::ControlKind::kAutoRadio) texts.push_back(control.text);
  }
  for (const std::string& text : texts) {
    for (const std::string& piece : Pieces(text)) {
      EXPECT_NE(guide.find(piece), std::string::npos) << "the guide does not quote: " << piece;
    }
  }
}

}  // namespace
}  // namespace velmora::test
