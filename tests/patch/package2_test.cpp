// Format-2 packages through the applier the updater uses: FILE and DLTA
// sections of every command kind, the hash checks (a target that is not the
// old version, one that is new already), the all-or-nothing replacement, a
// broken package of every kind refused with nothing touched, signatures
// under keys, and an old reader's view of the format.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "applier_fixture.h"
#include "patch/package2_apply.h"
#include "patch/package2_signature.h"
#include "patch/package2_writer.h"
#include "patch/format1/reader.h"
#include "platform/file.h"

namespace velmora::test {
namespace {

using package::DeltaOp;
using package::DeltaScript;

ByteVector Span(std::string_view text) { return Bytes(text); }

// "GHIJ" copied from the end of the old content, then "0123" from its start
// (a backward seek), "45" turned into "FG" by two add bytes, "6789ABCDEF"
// copied, and the literal "++new".
const std::string kOld = "0123456789ABCDEFGHIJ";
const std::string kNew = "GHIJ0123FG6789ABCDEF++new";

DeltaScript EveryKindScript() {
  DeltaScript script;
  script.commands = {{DeltaOp::kCopy, 16, 4},
                     {DeltaOp::kCopy, 0, 4},
                     {DeltaOp::kAdd, 4, 2},
                     {DeltaOp::kCopy, 6, 10},
                     {DeltaOp::kLiteral, 0, 5}};
  script.addBytes = {static_cast<std::uint8_t>('F' - '4'), static_cast<std::uint8_t>('G' - '5')};
  script.literalBytes = Span("++new");
  return script;
}

const std::string kSettingsOld = "[update]\nversion=1.2.5\n";
const std::string kSettingsNew = "[update]\nversion=1.2.6\n";

class Package2Test : public ApplierTest {
 protected:
  void SetUp() override {
    ApplierTest::SetUp();
    std::filesystem::create_directories(Game() / "data");
    std::filesystem::create_directories(Game() / "var/kiv");
    PutGameFile("data/a.dat", kOld);
    PutGameFile("var/kiv/update.ini", kSettingsOld);
  }

  Package2Writer Writer(Package2Options options = {}) const {
    Package2Writer writer(kVersion, options);
    writer.Delta("data/a.dat", Span(kOld), Span(kNew), EveryKindScript())
        .File("data/maps/new.map", Span("map"))
        .Delta("var/kiv/update.ini", Span(kSettingsOld), Span(kSettingsNew),
               LiteralScript(Span(kSettingsNew)));
    return writer;
  }

  void ExpectNewVersion() {
    EXPECT_EQ(GameFile("data/a.dat"), kNew);
    EXPECT_EQ(GameFile("data/maps/new.map"), "map");
    EXPECT_EQ(GameFile("var/kiv/update.ini"), kSettingsNew);
  }

  void ExpectNoTemporaryFiles() {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Game())) {
      EXPECT_EQ(entry.path().string().find(".vlmr-new"), std::string::npos) << entry.path();
    }
  }

  std::string NotOldText(const std::string& name) const {
    return "文件[" + ShownTarget(name) + "]不是更新前的版本!\n请先修复游戏文件。";
  }
};

TEST_F(Package2Test, AppliesEverySectionAndCommandKind) {
  // One block of everything, and blocks so small that commands are split
  // across them (the old position runs on from block to block).
  for (const std::uint32_t blockStream : {package2::kMaxBlockStream, 64u}) {
    SCOPED_TRACE(blockStream);
    PutGameFile("data/a.dat", kOld);
    PutGameFile("var/kiv/update.ini", kSettingsOld);
    std::filesystem::remove_all(Game() / "data/maps");
    Package2Options options;
    options.blockStream = blockStream;
    options.threads = 1;
    ASSERT_TRUE(ApplyPackage(Writer(options).Build()));
    EXPECT_TRUE(Messages().empty());
    ExpectNewVersion();
    ExpectNoTemporaryFiles();
  }
}

TEST_F(Package2Test, AReadOnlyTargetIsReplacedAsFormatOneWritesOne) {
  namespace fs = std::filesystem;
  fs::permissions(Game() / "data/a.dat",
                  fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  ASSERT_TRUE(ApplyPackage(Writer().Build()));
  ExpectNewVersion();
}

TEST_F(Package2Test, LongCommandsAreSplitIntoBlocksAndAppliedInBoundedPieces) {
  // 3 MiB: more than the applier's piece of 1 MiB and than the block of
  // 1 MiB streams asked for here.
  ByteVector oldBytes(3 << 20);
  for (std::size_t i = 0; i < oldBytes.size(); ++i) oldBytes[i] = static_cast<std::uint8_t>(i * 7);
  ByteVector newBytes = oldBytes;
  for (std::size_t i = 0; i < newBytes.size(); i += 3) ++newBytes[i];
  DeltaScript script;
  script.commands = {{DeltaOp::kAdd, 0, oldBytes.size()}};
  script.addBytes.resize(oldBytes.size());
  for (std::size_t i = 0; i < oldBytes.size(); i += 3) script.addBytes[i] = 1;
  PutGameFile("big.bin", AsText(oldBytes));
  Package2Options options;
  options.blockStream = 1 << 20;
  ASSERT_TRUE(ApplyPackage(
      Package2Writer(kVersion, options).Delta("big.bin", oldBytes, newBytes, script).Build()));
  EXPECT_EQ(GameFile("big.bin"), AsText(newBytes));
}

TEST_F(Package2Test, ATargetThatIsNotTheOldVersionIsRefusedBeforeAnythingIsReplaced) {
  // The settings file (last) is the one that differs: every target before
  // it was built already, and none of them may be put in place.
  PutGameFile("var/kiv/update.ini", "[update]\nversion=1.2.4\n");
  const TreeSnapshot before = Snapshot(Game());
  EXPECT_FALSE(ApplyPackage(Writer().Build()));
  EXPECT_EQ(Messages(), ErrorBoxes({NotOldText("var/kiv/update.ini")}));
  EXPECT_EQ(Snapshot(Game()), before);
}

TEST_F(Package2Test, AMissingDeltaTargetIsNotTheOldVersion) {
  std::filesystem::remove(Game() / "data/a.dat");
  EXPECT_FALSE(ApplyPackage(Writer().Build()));
  EXPECT_EQ(Messages(), ErrorBoxes({NotOldText("data/a.dat")}));
  EXPECT_FALSE(std::filesystem::exists(Game() / "data/maps/new.map"));
}

TEST_F(Package2Test, ATargetAtItsNewVersionCountsAsDone) {
  // As after a run cut off among the renames: one file new, the settings
  // file old, a temporary file of the cut-off run left beside a target.
  PutGameFile("data/a.dat", kNew);
  PutGameFile("var/kiv/update.ini.vlmr-new", "half");
  PutGameFile("data/a.dat.vlmr-new", "stale");
  ASSERT_TRUE(ApplyPackage(Writer().Build()));
  ExpectNewVersion();
  ExpectNoTemporaryFiles();
  // Applied again, the whole package is done.
  ASSERT_TRUE(Apply());
  ExpectNewVersion();
  EXPECT_TRUE(Messages().empty());
}

// Two Names that differ only in letter case are two files where the file
// system keeps case apart (a kernel's xt_DSCP.ko and xt_dscp.ko), and one
// file on Windows, where the package is refused before anything is made.
TEST_F(Package2Test, NamesInAnotherLetterCaseAreOneFileOnlyWhereTheSystemSaysSo) {
  PutGameFile("data/a.dat", kOld);
  const ByteVector package =
      Package2Writer(kVersion).File("data/x.dat", Span("1")).File("data/X.DAT", Span("2")).Build();
  if (platform::FileNamesIgnoreCase()) {
    EXPECT_FALSE(ApplyPackage(package));
    EXPECT_EQ(Messages(), ErrorBoxes({std::string(kName) + "含有不合法的数据节!"}));
    EXPECT_FALSE(std::filesystem::exists(Game() / "data/x.dat"));
  } else {
    ASSERT_TRUE(ApplyPackage(package));
    EXPECT_EQ(GameFile("data/x.dat"), "1");
    EXPECT_EQ(GameFile("data/X.DAT"), "2");
  }
  ExpectNoTemporaryFiles();
}

TEST_F(Package2Test, BrokenPackagesAreRefusedWithNothingTouched) {
  const ByteVector good = Writer().Build();
  const Hash2 oldHash = HashBytes(Span(kOld));
  const Hash2 newHash = HashBytes(Span(kNew));
  const auto delta = [&](const ByteVector& blocks) {
    return Package2Writer(kVersion).DeltaRaw("data/a.dat", kOld.size(), oldHash, kNew.size(),
                                             newHash, blocks);
  };
  // One block of hand-made commands: count, add, literal, command bytes.
  const auto block = [](std::uint32_t count, const ByteVector& commands, const ByteVector& add,
                        const ByteVector& literal) {
    ByteVector out;
    AppendLe32(out, count);
    AppendLe32(out, static_cast<std::uint32_t>(add.size()));
    AppendLe32(out, static_cast<std::uint32_t>(literal.size()));
    AppendLe32(out, static_cast<std::uint32_t>(commands.size()));
    out.insert(out.end(), commands.begin(), commands.end());
    out.insert(out.end(), add.begin(), add.end());
    out.insert(out.end(), literal.begin(), literal.end());
    AppendLe32(out, 0);
    return out;
  };
  const std::string invalid = std::string(kName) + "含有不合法的数据节!";
  const std::string notPackage = std::string(kName) + "不是合法的更新文件!";
  const std::string decodeError = std::string(kName) + "解压错误!";
  const std::string wrongVersion = std::string(kName) + "版本号错误!";

  ByteVector truncated = good;
  truncated.resize(truncated.size() - 3);
  ByteVector longer = good;
  longer.push_back(0);
  ByteVector flipped = good;
  flipped[package2::kHeaderSize + 10] ^= 0x40;
  ByteVector garbage = Span("not zstd at all");

  struct Case {
    const char* label;
    ByteVector package;
    std::string text;
  } cases[] = {
      {"compression field", Writer().CompressionField(3).Build(), notPackage},
      {"flags field", Writer().FlagsField(1).Build(), notPackage},
      {"version", Package2Writer(PackedVersion::FromParts(1, 2, 7)).Build(), wrongVersion},
      {"file cut short", truncated, notPackage},
      {"a byte after the body", longer, notPackage},
      {"92 bytes after the body that are no signature block",
       Writer().AfterBody(ByteVector(signature::kBlockSize, 'x')).Build(), notPackage},
      {"a flipped bit in the body", flipped, decodeError},
      {"no zstd frame", Writer().CompressedBody(garbage).Build(), decodeError},
      {"body size field too large", Writer().BodySizeField(Writer().Body().size() + 1).Build(),
       invalid},
      {"body size field too small", Writer().BodySizeField(Writer().Body().size() - 1).Build(),
       invalid},
      {"no terminating tag", Writer().WithoutTerminator().Build(), invalid},
      {"bytes after the terminating tag", Writer().AfterTerminator(Span("x")).Build(), invalid},
      {"unknown tag", Package2Writer(kVersion).Raw(Span("MODI\2\0\0\0a\0")).Build(), invalid},
      {"name twice",
       Package2Writer(kVersion).File("x.dat", Span("1")).File("x.dat", Span("2")).Build(), invalid},
      {"name of a temporary file",
       Package2Writer(kVersion).File("x.dat.vlmr-new", Span("1")).Build(), invalid},
      {"name leaves the folder", Package2Writer(kVersion).File("../x.dat", Span("1")).Build(),
       invalid},
      {"device name", Package2Writer(kVersion).File("data/nul.txt", Span("1")).Build(), invalid},
      {"FILE content does not match its hash",
       Package2Writer(kVersion).FileRaw("x.dat", 1, newHash, Span("1")).Build(), invalid},
      {"FILE larger than the body",
       Package2Writer(kVersion).FileRaw("x.dat", 1000, newHash, Span("1")).Build(), invalid},
      {"copy beyond the old file", delta(block(1, {1, 2, 30}, {}, {})).Build(), invalid},
      {"copy before the old file", delta(block(1, {1, 1, 1}, {}, {})).Build(), invalid},
      {"length 0", delta(block(1, {3, 0}, {}, {})).Build(), invalid},
      {"commands short of the new size", delta(block(1, {1, 0, 3}, {}, {})).Build(), invalid},
      {"commands beyond the new size", delta(block(2, {1, 0, 20, 1, 39, 20}, {}, {})).Build(),
       invalid},
      {"add stream longer than the adds", delta(block(1, {1, 0, 20}, {1}, {})).Build(), invalid},
      {"literal stream shorter than the literals",
       delta(block(1, {3, 21}, {}, ByteVector(20, 'x'))).Build(), invalid},
      {"fewer commands than counted", delta(block(2, {1, 0, 20}, {}, {})).Build(), invalid},
      {"unknown command kind", delta(block(1, {4, 0, 20}, {}, {})).Build(), invalid},
      {"superfluous LEB128 group", delta(block(1, {1, 0, 0x94, 0x00}, {}, {})).Build(), invalid},
      {"new content does not match its hash",
       Package2Writer(kVersion)
           .DeltaRaw("data/a.dat", kOld.size(), oldHash, kOld.size(), newHash,
                     block(1, {1, 0, 20}, {}, {}))
           .Build(),
       NotOldText("data/a.dat")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const TreeSnapshot before = Snapshot(Game());
    EXPECT_FALSE(ApplyPackage(c.package));
    EXPECT_EQ(Messages(), ErrorBoxes({c.text}));
    EXPECT_EQ(Snapshot(Game()), before);
    ClearMessages();
  }
}

TEST_F(Package2Test, AFormatOneReaderRefusesFormatTwoWithTheHeaderMessage) {
  PutPackage(Writer().Build());
  PackageBody body;
  const std::optional<PackageError> error =
      LoadPackage((Packages() / kName).string(), kName, kVersion, &body, Unkeyed(), nullptr);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, PackageErrorKind::kNotPackage);
  EXPECT_EQ(PackageErrorText(*error), std::string(kName) + "不是合法的更新文件!");
}

SecretKey Key(std::uint8_t fill) {
  std::array<std::uint8_t, signature::kSeedSize> seed;
  seed.fill(fill);
  return SecretKey::FromSeed(seed);
}

TEST_F(Package2Test, KeyedAppliersTakeOnlyValidSignatures) {
  const SecretKey publisher = Key(1);
  const PublisherKeys keys{{publisher.Public()}};
  const ByteVector signedPackage = Writer().BuildSigned(publisher);
  EXPECT_EQ(VerifyPackage2(signedPackage, keys).verdict, Verdict::kValid);
  // The block is the format-1 block; the message is Ed25519ph's, not
  // format 1's, so a format-1 verifier cannot take it for its own.
  EXPECT_NE(VerifyPackage(PackageImage(signedPackage), keys).verdict, Verdict::kValid);

  ByteVector tampered = signedPackage;
  tampered[package2::kHeaderSize + 3] ^= 1;
  ByteVector damagedBlock = signedPackage;
  damagedBlock[damagedBlock.size() - signature::kBlockSize] ^= 1;
  const std::string refusal = std::string(kName) + "没有有效的发行者签名!";
  struct Case {
    const char* label;
    ByteVector package;
    bool applies;
  } cases[] = {
      {"signed by the key", signedPackage, true},
      {"unsigned", Writer().Build(), false},
      {"another key", Writer().BuildSigned(Key(2)), false},
      {"a changed byte", tampered, false},
      {"a damaged block", damagedBlock, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PutGameFile("data/a.dat", kOld);
    PutGameFile("var/kiv/update.ini", kSettingsOld);
    std::filesystem::remove_all(Game() / "data/maps");
    const TreeSnapshot before = Snapshot(Game());
    PutPackage(c.package);
    CPatchPackage package(Target(), Sink(), KeyedBy(keys));
    EXPECT_EQ(package.Apply(), c.applies);
    if (c.applies) {
      EXPECT_TRUE(Messages().empty());
      ExpectNewVersion();
    } else {
      EXPECT_EQ(Messages(), ErrorBoxes({refusal}));
      EXPECT_EQ(Snapshot(Game()), before);
    }
    ClearMessages();
  }
  // Without keys a signed package applies as any other.
  PutGameFile("data/a.dat", kOld);
  PutGameFile("var/kiv/update.ini", kSettingsOld);
  EXPECT_TRUE(ApplyPackage(signedPackage));
  ExpectNewVersion();
}

TEST_F(Package2Test, ProgressRunsOverBothPassesToTheEnd) {
  PutPackage(Writer().Build());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  CPatchPackage package(
      Target(), Sink(),
      ApplyOptions(PublisherKeys(), 0, [&calls](std::uint64_t done, std::uint64_t total) {
        calls.emplace_back(done, total);
      }));
  ASSERT_TRUE(package.Apply());
  ASSERT_FALSE(calls.empty());
  for (std::size_t i = 1; i < calls.size(); ++i) {
    EXPECT_LE(calls[i - 1].first, calls[i].first);
    EXPECT_EQ(calls[i].second, calls.front().second);
  }
  EXPECT_EQ(calls.back().first, calls.back().second);
}

TEST_F(Package2Test, InspectionListsTheCommandTotals) {
  PutPackage(Writer().Build());
  const Package2Inspection inspection = InspectPackage2((Packages() / kName).string(), kName);
  ASSERT_FALSE(inspection.error);
  ASSERT_EQ(inspection.sections.size(), 3u);
  EXPECT_EQ(inspection.sections[0].section.name, "data/a.dat");
  EXPECT_EQ(inspection.sections[0].copied, 18u);
  EXPECT_EQ(inspection.sections[0].added, 2u);
  EXPECT_EQ(inspection.sections[0].literal, 5u);
  EXPECT_EQ(inspection.sections[1].section.tag, package2::kTagFile);
  EXPECT_EQ(inspection.sections[1].literal, 3u);
  EXPECT_EQ(inspection.sections[2].literal, kSettingsNew.size());
}

TEST_F(Package2Test, TheWriterRefusesAScriptThatDoesNotMakeTheNewContent) {
  DeltaScript script = EveryKindScript();
  script.literalBytes = Span("++old");
  EXPECT_THROW(Package2Writer(kVersion).Delta("a", Span(kOld), Span(kNew), script),
               std::invalid_argument);
}

// A change in place is written as the general writer writes its script,
// its contents hashed on threads (from a megabyte on) or when asked for;
// a script of another kind, or one that does not make the new content, is
// refused, whoever made it.
TEST_F(Package2Test, AChangeInPlaceIsTheSectionOfItsScript) {
  for (const std::size_t size : {std::size_t{40}, std::size_t{3} << 20}) {
    SCOPED_TRACE(size);
    ByteVector oldBytes(size);
    for (std::size_t i = 0; i < size; ++i) oldBytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    ByteVector newBytes = oldBytes;
    for (const std::size_t at : {std::size_t{3}, std::size_t{4}, size - 1}) newBytes[at] ^= 0x5A;
    const auto changed = [&](std::size_t at) {
      return ByteVector(newBytes.begin() + static_cast<std::ptrdiff_t>(at),
                        newBytes.begin() + static_cast<std::ptrdiff_t>(at + 2));
    };
    DeltaScript script;
    script.commands = {{DeltaOp::kCopy, 0, 3},
                       {DeltaOp::kLiteral, 0, 2},
                       {DeltaOp::kCopy, 5, size - 6},
                       {DeltaOp::kLiteral, 0, 1}};
    script.literalBytes = changed(3);
    script.literalBytes.push_back(newBytes.back());
    const auto write = [&](const DeltaScript& given) {
      HashOnThread oldHash(oldBytes);
      HashOnThread newHash(newBytes);
      ByteVector section;
      WriteInPlaceSection("data/a.dat", oldBytes, newBytes, given, oldHash, newHash,
                          [&](std::span<const std::uint8_t> bytes) {
                            section.insert(section.end(), bytes.begin(), bytes.end());
                          });
      return section;
    };
    EXPECT_EQ(write(script), DeltaSectionBytes("data/a.dat", oldBytes, newBytes, script));
    std::vector<DeltaScript> refused(5, script);
    refused[0].commands[2].oldOffset = 4;            // a copy from elsewhere
    refused[1].commands[1] = {DeltaOp::kAdd, 3, 2};  // an add, however right
    refused[1].addBytes = {static_cast<std::uint8_t>(newBytes[3] - oldBytes[3]),
                           static_cast<std::uint8_t>(newBytes[4] - oldBytes[4])};
    refused[1].literalBytes.erase(refused[1].literalBytes.begin(),
                                  refused[1].literalBytes.begin() + 2);
    refused[2].literalBytes[0] ^= 1;  // a literal of other bytes
    refused[3].commands.pop_back();   // short of the end
    refused[3].literalBytes.pop_back();
    refused[4].commands[0].op = DeltaOp::kLiteral;  // a copy's length of literal bytes missing
    for (std::size_t i = 0; i < refused.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_THROW(write(refused[i]), std::invalid_argument);
    }
  }
}

}  // namespace
}  // namespace velmora::test
