// The additions to format 2 that the first format-2 updaters refuse: XDLT
// sections with deflate ranges (zip-style archives matched as their
// inflated entries, built back by zlib on the player's side) and xz bodies.
// Each is applied through the updater's applier from a small archive made
// here with zlib; a broken one is refused with nothing touched, and the
// publisher's side stores only what the applier's code rebuilds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "applier_fixture.h"
#include "zip_fixture.h"
#include "patch/archive_forms.h"
#include "patch/deflate_ranges.h"
#include "patch/delta_match.h"
#include "patch/package2_apply.h"
#include "patch/package2_writer.h"

namespace velmora::test {
namespace {

using package::DeflateParameters;
using package::DeflateRecipe;

const DeflateParameters kDefault{6, 8, 15, 0};
const DeflateParameters kBest{9, 9, 15, 0};

ByteVector OldArchive() {
  return Zip({{"a.txt", Lines(3000, 1), kDefault},
              {"same.txt", Lines(800, 0), kBest},
              {"b.txt", Lines(2000, 1), kBest}});
}
ByteVector NewArchive() {
  return Zip({{"a.txt", Lines(3100, 2), kDefault},
              {"same.txt", Lines(800, 0), kBest},
              {"b.txt", Lines(2000, 2), kBest},
              {"c.txt", Lines(500, 2), kDefault}});
}

std::string Text(const ByteVector& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The XDLT section of the two archives, as diff --delta makes it.
ByteVector ArchiveSection(const std::string& name, const ByteVector& oldBytes,
                          const ByteVector& newBytes) {
  const std::optional<package::DeflateForms> forms = package::FindDeflateForms(oldBytes, newBytes);
  EXPECT_TRUE(forms.has_value());
  if (!forms) return {};
  const package::DeltaScript script = package::MatchDelta(forms->oldForm, forms->newForm);
  return DeflateDeltaSectionBytes(name, oldBytes, newBytes, forms->recipe, forms->oldForm,
                                  forms->newForm, script);
}

class Package2TransformTest : public ApplierTest {
 protected:
  void SetUp() override {
    ApplierTest::SetUp();
    std::filesystem::create_directories(Game() / "data");
    PutGameFile("data/pack.zip", Text(OldArchive()));
  }
  void ExpectNoTemporaryFiles() {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Game())) {
      EXPECT_EQ(entry.path().string().find(".vlmr-new"), std::string::npos) << entry.path();
    }
  }
};

TEST_F(Package2TransformTest, FindsTheChangedStreamsAndKeepsTheSameOnesAsTheyAre) {
  const std::optional<package::DeflateForms> forms =
      package::FindDeflateForms(OldArchive(), NewArchive());
  ASSERT_TRUE(forms.has_value());
  // a, b and c are new or changed; same.txt is matched compressed.
  ASSERT_EQ(forms->recipe.newRanges.size(), 3u);
  EXPECT_EQ(forms->recipe.oldRanges.size(), 2u);
  EXPECT_EQ(forms->recipe.newRanges[0].parameters, kDefault);
  // Memory levels 8 and 9 may give the same bytes; the first that does is taken.
  EXPECT_EQ(forms->recipe.newRanges[1].parameters.level, 9);
  EXPECT_EQ(forms->recipe.newRanges[2].parameters, kDefault);
  EXPECT_NE(Text(forms->newForm).find(Lines(3100, 2)), std::string::npos);
  // Nothing to inflate: no changed stream, or no archive at all.
  EXPECT_FALSE(package::FindDeflateForms(OldArchive(), OldArchive()).has_value());
  EXPECT_FALSE(package::FindDeflateForms(Bytes("old"), Bytes("new PK\3\4 no archive")));
}

TEST_F(Package2TransformTest, AStreamZlibCannotRebuildIsLeftCompressed) {
  // A window of 10 bits is nothing the publisher tries: the stream stays as
  // it is, and without another one there is nothing to transform.
  const ByteVector odd = Zip({{"a.txt", Lines(3000, 2), {6, 8, 10, 0}}});
  EXPECT_FALSE(package::FindDeflateForms(OldArchive(), odd).has_value());
}

TEST_F(Package2TransformTest, AnArchiveDeltaIsAppliedAndLeavesNoTemporaryFile) {
  const ByteVector newBytes = NewArchive();
  const ByteVector section = ArchiveSection("data/pack.zip", OldArchive(), newBytes);
  for (const BodyCompression compression : {BodyCompression{package2::kCompressionZstd, 19},
                                            BodyCompression{package2::kCompressionXz, 9}}) {
    SCOPED_TRACE(compression.method);
    PutGameFile("data/pack.zip", Text(OldArchive()));
    Package2Options options;
    options.compression = compression.method;
    options.level = compression.level;
    ASSERT_TRUE(ApplyPackage(Package2Writer(kVersion, options).Section(section).Build()))
        << ::testing::PrintToString(Messages());
    EXPECT_EQ(GameFile("data/pack.zip"), Text(newBytes));
    ExpectNoTemporaryFiles();
    // Applied again, the target is new already and counts as done.
    EXPECT_TRUE(ApplyPackage(Package2Writer(kVersion, options).Section(section).Build()));
    EXPECT_EQ(GameFile("data/pack.zip"), Text(newBytes));
  }
  const Package2Inspection inspection = InspectPackage2(PackageDir() + kName, kName);
  ASSERT_EQ(inspection.sections.size(), 1u);
  EXPECT_EQ(inspection.sections[0].section.tag, package2::kTagTransformed);
  EXPECT_FALSE(inspection.error.has_value());
}

TEST_F(Package2TransformTest, BrokenTransformsAreRefusedWithNothingTouched) {
  const ByteVector oldBytes = OldArchive();
  const ByteVector newBytes = NewArchive();
  const std::optional<package::DeflateForms> forms = package::FindDeflateForms(oldBytes, newBytes);
  ASSERT_TRUE(forms.has_value());
  const package::DeltaScript script = package::MatchDelta(forms->oldForm, forms->newForm);
  const ByteVector good = DeflateDeltaSectionBytes(
      "data/pack.zip", oldBytes, newBytes, forms->recipe, forms->oldForm, forms->newForm, script);
  const std::string name = "data/pack.zip";
  // The fixed fields start after tag, name length and name.
  const std::size_t fields = 8 + name.size() + 1;
  const auto patched = [&](std::size_t offset, std::uint8_t value) {
    ByteVector bytes = good;
    bytes[fields + offset] = value;
    return Package2Writer(kVersion).Section(bytes).Build();
  };
  // A recipe whose first old range starts one byte late: it checks out
  // against the sizes, but the bytes there are no deflate stream.
  DeflateRecipe shifted = forms->recipe;
  shifted.oldRanges[0].offset += 1;
  const std::vector<unsigned char> shiftedBytes = package::EncodeDeflateRecipe(shifted);
  ByteVector shiftedSection(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(fields + 132));
  AppendLe32(shiftedSection, static_cast<std::uint32_t>(shiftedBytes.size()));
  shiftedSection.insert(shiftedSection.end(), shiftedBytes.begin(), shiftedBytes.end());
  const std::size_t recipeLength = package::EncodeDeflateRecipe(forms->recipe).size();
  shiftedSection.insert(shiftedSection.end(),
                        good.begin() + static_cast<std::ptrdiff_t>(fields + 136 + recipeLength),
                        good.end());

  const std::string invalid = std::string(kName) + "含有不合法的数据节!";
  // The new form is checked as a built DLTA target is: a hash that differs
  // means the installed file changed while it was read.
  const std::string notOld = "文件[" + ShownTarget(name) + "]不是更新前的版本!\n请先修复游戏文件。";
  struct Case {
    const char* label;
    ByteVector package;
    std::string text;
  };
  const Case cases[] = {
      {"unknown transform", patched(80, 2), invalid},
      {"old form size off by one", patched(84, static_cast<std::uint8_t>(good[fields + 84] + 1)),
       invalid},
      {"new form hash wrong", patched(100, static_cast<std::uint8_t>(good[fields + 100] ^ 1)),
       notOld},
      {"recipe longer than the limit", patched(135, 2), invalid},
      {"old range that is no deflate stream",
       Package2Writer(kVersion).Section(shiftedSection).Build(), invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const TreeSnapshot before = Snapshot(Game());
    EXPECT_FALSE(ApplyPackage(c.package));
    EXPECT_EQ(Messages(), ErrorBoxes({c.text}));
    EXPECT_EQ(Snapshot(Game()), before);
    ExpectNoTemporaryFiles();
    ClearMessages();
  }
}

TEST_F(Package2TransformTest, RecipesOutsideTheirContentsDoNotDecode) {
  DeflateRecipe recipe;
  recipe.oldRanges = {{10, 5, 20}};
  recipe.newRanges = {{4, 8, kDefault}};
  const std::vector<unsigned char> bytes = package::EncodeDeflateRecipe(recipe);
  ASSERT_TRUE(package::DecodeDeflateRecipe(bytes, 15, 30, 12).has_value());
  struct Case {
    const char* label;
    std::uint64_t oldSize, oldFormSize, newFormSize;
  };
  for (const Case& c :
       {Case{"old range past the file", 14, 29, 12}, Case{"old form of another size", 15, 31, 12},
        Case{"new range past the form", 15, 30, 11}}) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(package::DecodeDeflateRecipe(bytes, c.oldSize, c.oldFormSize, c.newFormSize));
  }
  std::vector<unsigned char> trailing = bytes;
  trailing.push_back(0);
  EXPECT_FALSE(package::DecodeDeflateRecipe(trailing, 15, 30, 12));
  recipe.newRanges[0].parameters.windowBits = 8;
  EXPECT_FALSE(package::DecodeDeflateRecipe(package::EncodeDeflateRecipe(recipe), 15, 30, 12));
}

TEST_F(Package2TransformTest, TheWriterStoresOnlyWhatTheApplierRebuilds) {
  const ByteVector oldBytes = OldArchive();
  const ByteVector newBytes = NewArchive();
  std::optional<package::DeflateForms> forms = package::FindDeflateForms(oldBytes, newBytes);
  ASSERT_TRUE(forms.has_value());
  const package::DeltaScript script = package::MatchDelta(forms->oldForm, forms->newForm);
  // Parameters that zlib does not rebuild the stream with.
  forms->recipe.newRanges[0].parameters = {1, 1, 9, 0};
  EXPECT_THROW(DeflateDeltaSectionBytes("x", oldBytes, newBytes, forms->recipe, forms->oldForm,
                                        forms->newForm, script),
               std::invalid_argument);
}

TEST_F(Package2TransformTest, XzBodiesAreCheckedAsZstdOnesAre) {
  PutGameFile("data/a.dat", "old");
  Package2Options options;
  options.compression = package2::kCompressionXz;
  options.level = 6;
  const auto writer = [&] {
    Package2Writer w(kVersion, options);
    w.Delta("data/a.dat", Bytes("old"), Bytes("new!"), LiteralScript(Bytes("new!")));
    return w;
  };
  const ByteVector good = writer().Build();
  ASSERT_TRUE(ApplyPackage(good));
  EXPECT_EQ(GameFile("data/a.dat"), "new!");
  PutGameFile("data/a.dat", "old");
  ByteVector zstdBody = Package2Writer(kVersion).Raw(Bytes("x")).Build();
  const std::string undecodable = std::string(kName) + "解压错误!";
  const std::string invalid = std::string(kName) + "含有不合法的数据节!";
  struct Case {
    const char* label;
    ByteVector package;
    std::string text;
  };
  ByteVector truncated = good;
  truncated.resize(truncated.size() - 4);
  package2::WriteLe64(truncated.data() + package2::kCompressedSizeOffset,
                      truncated.size() - package2::kHeaderSize);
  const Case cases[] = {
      {"a zstd body under the xz value",
       writer().CompressedBody(ByteVector(zstdBody.begin() + 32, zstdBody.end())).Build(),
       undecodable},
      {"a body cut short", truncated, undecodable},
      {"bytes after the last stream",
       [&] {
         ByteVector compressed(good.begin() + 32, good.end());
         compressed.push_back(1);
         return writer().CompressedBody(compressed).Build();
       }(),
       undecodable},
      {"a body shorter than its size field",
       writer().BodySizeField(writer().Body().size() + 1).Build(), invalid},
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

}  // namespace
}  // namespace velmora::test
