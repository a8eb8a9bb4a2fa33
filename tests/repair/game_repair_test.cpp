// Checking and repairing a game folder from a release folder on the disk:
// what is found, what is fetched, and that a refused repair changes nothing.
#include <gtest/gtest.h>

#include <map>

#include "install/release_folder.h"
#include "repair/repair_fixture.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

// Runs the real check and repair over a scratch game folder and compares whole trees before and
// after. Apart from the test on republishing, each test installs published tree 1.2.6, changes the
// installed copy and calls Check, whose report names the files that differ from the manifest.
// Repair then takes that same report, so a change made to the folder between the two calls would
// not be in it. Where the amount fetched matters, the pieces come through a source that counts
// requests and can fail after a given number.
class GameRepairTest : public RepairFixture {};

// A source that counts what it is asked for and can spoil or cut a range.
class CountingSource final : public PieceSource {
 public:
  explicit CountingSource(std::string releaseDir) : m_folder(std::move(releaseDir)) {}
  std::optional<std::string> Fetch(
      std::uint32_t pack, std::uint64_t offset, std::uint64_t length,
      const std::function<bool(std::span<const std::uint8_t>)>& sink) override {
    // Counting comes before the failure test, so a request that is turned away still counts. With
    // failAfter = 1 the first request passes (1 > 1 is false) and the second fails (2 > 1). The
    // byte count adds up the lengths asked for, whether or not they arrive.
    ++requests;
    bytes += length;
    if (failAfter && requests > *failAfter) return "the network went away";
    return m_folder.Fetch(pack, offset, length, sink);
  }
  int requests = 0;
  std::uint64_t bytes = 0;
  std::optional<int> failAfter;

 private:
  FolderPieceSource m_folder;
};

// The pointer leads into the report's own list, so the report must outlive it. A name without a
// finding gives nullptr, which the tests here dereference unchecked: ask for names the report must
// hold.
const FileFinding* Find(const GameCheckReport& report, const std::string& name) {
  for (const FileFinding& finding : report.findings) {
    if (finding.entry.name == name) return &finding;
  }
  return nullptr;
}

TEST_F(GameRepairTest, AnIntactGameHasNoFindingsAndItsOwnFilesAreInformation) {
  PublishAndInstall();
  WriteBytes(Game() / "logs/today.log", "played");
  // The suffix .vlmr-new alone sets this file apart from the log above: it is listed as a
  // leftover, the log as unknown. Neither is a finding, and neither counts among the six files of
  // the manifest.
  WriteBytes(Game() / "data/a.map.vlmr-new", "left by a cut-off run");
  const GameCheckReport report = Check();
  EXPECT_TRUE(report.findings.empty());
  EXPECT_EQ(report.files, 6u);
  EXPECT_EQ(report.unknown, std::vector<std::string>{"logs/today.log"});
  EXPECT_EQ(report.leftovers, std::vector<std::string>{"data/a.map.vlmr-new"});
}

TEST_F(GameRepairTest, OneDamagedByteOfALargeFileFetchesOnlyItsBlock) {
  PublishAndInstall();
  std::string big = ReadBytes(Game() / "data/big.pak");
  // Byte 17 of the second block, which is index 1 in badBlocks. XOR with 0x40 flips one bit, so
  // the byte is sure to differ while the file keeps its size.
  big[manifest::kBlockSize + 17] ^= 0x40;
  WriteBytes(Game() / "data/big.pak", big);

  const GameCheckReport report = Check();
  ASSERT_EQ(report.findings.size(), 1u);
  const FileFinding& finding = report.findings.front();
  EXPECT_EQ(finding.entry.name, "data/big.pak");
  EXPECT_EQ(finding.state, FileFinding::State::kDamaged);
  EXPECT_EQ(finding.badBlocks, std::vector<std::uint64_t>{1});

  CountingSource source(ReleaseDir());
  RepairSummary summary;
  const auto error = Repair(report, source, &summary);
  ASSERT_FALSE(error) << error->detail;
  EXPECT_EQ(source.requests, 1);
  // The length asked for is that of the piece as it is stored in the pack, not the block size.
  EXPECT_EQ(source.bytes, finding.entry.blocks[1].storedLength);
  EXPECT_EQ(summary.files, 1u);
  EXPECT_EQ(Files(Game()), Files(Tree("1.2.6")));
}

TEST_F(GameRepairTest, MissingFilesAndFoldersComeBackInFewRequests) {
  PublishAndInstall();
  fs::remove_all(Game() / "data");
  fs::remove(Game() / "empty.txt");
  fs::remove(Game() / "var/kiv/update.ini");
  WriteBytes(Game() / "bin/game.exe", "short");  // another size

  const GameCheckReport report = Check();
  // All six files of the tree: three under data, the empty file, the settings file and the
  // shortened game.exe. The empty one has no block to fetch, yet it has to be found missing and
  // made again.
  ASSERT_EQ(report.findings.size(), 6u);
  EXPECT_EQ(Find(report, "data/a.map")->state, FileFinding::State::kMissing);
  EXPECT_EQ(Find(report, "bin/game.exe")->state, FileFinding::State::kDamaged);
  CountingSource source(ReleaseDir());
  RepairSummary summary;
  ASSERT_FALSE(Repair(report, source, &summary));
  // The pieces of one publish lie side by side: one run.
  EXPECT_EQ(source.requests, 1);
  EXPECT_EQ(summary.files, 6u);
  EXPECT_EQ(Files(Game()), Files(Tree("1.2.6")));
  EXPECT_TRUE(Check().findings.empty());
}

TEST_F(GameRepairTest, RepublishingAddsNothingAndANewVersionOnlyItsNewBlocks) {
  WriteTree(Tree("1.2.6"), "1.2.6");
  const auto first = Publish({Tree("1.2.6")});
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].newBlocks, 7u);  // 3 + 1 + 1 + 1 + settings; the empty file has none
  const auto again = Publish({Tree("1.2.6")});
  EXPECT_EQ(again[0].newBlocks, 0u);
  EXPECT_EQ(again[0].newStoredBytes, 0u);
  // A publish that adds no block starts no second pack. The one for 1.2.7 below does, since its
  // new blocks go to a pack of their own and pack 1 stays as it was.
  EXPECT_FALSE(fs::exists(Release() / "store" / PackFileName(2)));

  WriteTree(Tree("1.2.7"), "1.2.7");  // a.map and the settings file differ
  const auto next = Publish({Tree("1.2.7")});
  EXPECT_EQ(next[0].newBlocks, 2u);
  EXPECT_TRUE(fs::exists(Release() / "store" / PackFileName(2)));
  EXPECT_TRUE(fs::exists(Release() / ManifestFileName(PackedVersion::FromParts(1, 2, 7))));
}

TEST_F(GameRepairTest, APieceThatIsNotItsBlockIsRefusedWithNothingChanged) {
  PublishAndInstall();
  fs::remove(Game() / "data/b.map");
  std::string big = ReadBytes(Game() / "data/big.pak");
  // Damage in the first block, beside a file that is missing altogether, so the repair has both a
  // file to mend and one to make anew.
  big[3] ^= 1;
  WriteBytes(Game() / "data/big.pak", big);
  const GameCheckReport report = Check();
  const auto before = Files(Game());

  const fs::path pack = Release() / "store" / PackFileName(1);
  // The good bytes are kept so that each case spoils a fresh copy. Otherwise the second case would
  // cut a pack that the first had already changed.
  const std::string packBytes = ReadBytes(pack);
  struct Case {
    const char* what;
    std::function<std::string(std::string)> spoil;
    RepairError::Kind kind;
  };
  const Case cases[] = {
      {"a byte changed",
       [](std::string bytes) {
         // Every byte changes but the length stays, so the range can still be read in full and the
         // refusal has to come from comparing the content. Cutting the pack to 100 bytes fails
         // earlier, at the reading itself.
         for (char& c : bytes) c ^= 0x11;
         return bytes;
       },
       RepairError::Kind::kBadPiece},
      {"cut short", [](std::string bytes) { return bytes.substr(0, 100); },
       RepairError::Kind::kFetchFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(pack, c.spoil(packBytes));
    RepairSummary summary;
    const auto error = Repair(report, &summary);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, c.kind);
    EXPECT_EQ(Files(Game()), before);  // no staging file, no built file left
  }
}

TEST_F(GameRepairTest, AFolderWhereAFileBelongsIsNamedAndNothingChanges) {
  PublishAndInstall();
  fs::remove(Game() / "data/a.map");
  fs::create_directory(Game() / "data/a.map");
  WriteBytes(Game() / "data/a.map/mine.txt", "the player's");
  // A second file that could be repaired without trouble. Because the folder above stands in the
  // way, this one must stay missing too: the repair is refused as a whole.
  fs::remove(Game() / "bin/game.exe");
  const GameCheckReport report = Check();
  ASSERT_EQ(Find(report, "data/a.map")->state, FileFinding::State::kNotAFile);
  EXPECT_EQ(Find(report, "data/a.map")->kind, platform::EntryKind::kFolder);
  EXPECT_EQ(report.unknown, std::vector<std::string>{"data/a.map/mine.txt"});
  const auto before = Files(Game());
  RepairSummary summary;
  const auto error = Repair(report, &summary);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, RepairError::Kind::kNotAFile);
  EXPECT_EQ(error->name, "data/a.map");
  EXPECT_EQ(Files(Game()), before);
}

TEST_F(GameRepairTest, ARepairCutOffWhileFetchingChangesNothingAndTheNextFinishes) {
  PublishAndInstall();
  fs::remove(Game() / "data/a.map");
  WriteBytes(Game() / "data/big.pak", "x");
  // A second pack, so that the repair needs more than one request.
  WriteTree(Tree("1.2.7"), "1.2.7");
  // The new game.exe and a.map are in the second pack, while big.pak is the same in both versions
  // and its blocks stay in the first.
  WriteBytes(Tree("1.2.7") / "bin/game.exe", Noise(70000, 99));
  Publish({Tree("1.2.7")});
  // The settings file is brought to 1.2.7 by hand, so it is no part of this repair.
  WriteBytes(Game() / "var/kiv/update.ini", ReadBytes(Tree("1.2.7") / "var/kiv/update.ini"));
  const GameCheckReport report = Check("1.2.7");
  const auto before = Files(Game());
  CountingSource cut(ReleaseDir());
  // One request succeeds before the second fails, so the repair is cut off with pieces already
  // fetched, and even those must leave no trace in the game folder.
  cut.failAfter = 1;
  RepairSummary summary;
  const auto error = Repair(report, cut, &summary);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, RepairError::Kind::kFetchFailed);
  EXPECT_EQ(Files(Game()), before);

  ASSERT_FALSE(Repair(Check("1.2.7"), &summary));
  EXPECT_EQ(Files(Game()), Files(Tree("1.2.7")));
}

}  // namespace
}  // namespace velmora::test
