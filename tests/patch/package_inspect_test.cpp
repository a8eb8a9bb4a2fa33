// The inspector lists a package without touching the game folder and
// refuses a broken package with the error the applier returns for it.
#include "applier_fixture.h"
#include "patch/package_inspect.h"

namespace velmora::test {
namespace {

// Writes packages into the fixture's package folder, inspects them and compares header, sections
// and error with what went in. A sound package must list its sections in order; a broken one must
// give one and the same error from the file, from memory and from the applier. The game folder has
// to be empty after inspecting, so the applier runs only after that has been tested.
TEST_F(ApplierTest, InspectListsHeaderAndSections) {
  const ByteVector package = PackageWriter(PackedVersion::FromParts(1, 2, 7))
                                 .Lzo1x()
                                 .Modify("data/m.dat", 4096, {{1, Bytes("ab")}})
                                 .Add("data/new/a.map", Bytes("map"))
                                 .Build();
  PutPackage(package);
  const PackageInspection inspection = InspectPackage((Packages() / kName).string(), kName);
  EXPECT_EQ(inspection.error, std::nullopt);
  ASSERT_TRUE(inspection.header);
  EXPECT_EQ(inspection.header->compression, package::Compression::kLzo1x);
  EXPECT_EQ(inspection.header->version, PackedVersion::FromParts(1, 2, 7));
  ASSERT_EQ(inspection.sections.size(), 2u);
  EXPECT_EQ(inspection.sections[0].tag, package::kTagModify);
  EXPECT_EQ(inspection.sections[0].name, "data/m.dat");
  // The chunk's own header counts too: 4 bytes of offset, 4 of length and the 2 bytes "ab" make
  // 10.
  EXPECT_EQ(inspection.sections[0].dataLength, 10u);
  EXPECT_EQ(inspection.sections[0].finalSize, 4096u);
  EXPECT_EQ(inspection.sections[1].tag, package::kTagAdd);
  EXPECT_EQ(inspection.sections[1].name, "data/new/a.map");
  EXPECT_EQ(inspection.sections[1].dataLength, 3u);
  EXPECT_TRUE(Snapshot(Game()).empty());
}

TEST_F(ApplierTest, InspectReportsBrokenPackagesLikeTheApplier) {
  const ByteVector bogus = SectionBytes(0x0BADF00D, 0, "x", {});
  const struct {
    ByteVector package;
    // False where the package fails before its sections can be walked; the header is then withheld
    // even if its fields are intact, as with the garbage body. The last three packages decompress
    // and fail in the walk.
    bool headerRead;
  } cases[] = {
      {Bytes("short"), false},
      {PackageWriter(kVersion).MagicField(0).Build(), false},
      {PackageWriter(kVersion).CompressedBody(Bytes("garbage")).Build(), false},
      {PackageWriter(kVersion).Lzo1x().UncompressedSizeField(3).Build(), false},
      {PackageWriter(kVersion).Add("ok.dat", {}).Raw(bogus).Build(), true},
      {PackageWriter(kVersion).Add("../escape.dat", {}).Build(), true},
      {PackageWriter(kVersion).Add("ok.dat", {}).WithoutTerminator().Build(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(AsText(c.package));
    ClearMessages();
    PutPackage(c.package);
    // The error carries a path, so the file and memory calls are given the same spelling of it.
    const PackageInspection inspection = InspectPackage(PackageDir() + kName, kName);
    ASSERT_TRUE(inspection.error);
    // From memory, the decoder and the walk give the same value.
    EXPECT_EQ(InspectPackageBytes(c.package, kName, PackageDir() + kName).error, inspection.error);
    EXPECT_EQ(inspection.header.has_value(), c.headerRead);
    EXPECT_TRUE(Snapshot(Game()).empty());
    // The same error value, and so the same box, as applying the package.
    EXPECT_EQ(inspection.error, ApplyPackageFile(Target(), Unkeyed(), nullptr));
    // The direct call above may have added ok.dat; Apply() has to start from an empty folder as
    // well.
    std::filesystem::remove_all(Game());
    std::filesystem::create_directory(Game());
    EXPECT_FALSE(Apply());
    // Some kinds, such as kShortHeader, have no text for the player, and then no box is expected.
    // Otherwise exactly one is, so the inspections and the direct ApplyPackageFile call must not
    // have shown any.
    const std::optional<std::string> text = PackageErrorText(*inspection.error);
    EXPECT_EQ(Messages(),
              ErrorBoxes(text ? std::vector<std::string>{*text} : std::vector<std::string>{}));
    std::filesystem::remove_all(Game());
    std::filesystem::create_directory(Game());
  }
}

TEST_F(ApplierTest, InspectDoesNotCheckTheVersion) {
  // InspectPackage takes no expected version, so 9.9.9 is simply reported, where the applier would
  // refuse a version other than its own.
  PutPackage(PackageWriter(PackedVersion::FromParts(9, 9, 9)).Build());
  const PackageInspection inspection = InspectPackage((Packages() / kName).string(), kName);
  EXPECT_EQ(inspection.error, std::nullopt);
  ASSERT_TRUE(inspection.header);
  EXPECT_EQ(inspection.header->version.ToDisplay(), "9.9.9");
}

}  // namespace
}  // namespace velmora::test
