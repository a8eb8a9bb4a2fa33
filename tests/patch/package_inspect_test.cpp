// The inspector lists a package without touching the game folder and
// reports a broken package exactly as the applier does.
#include "applier_fixture.h"
#include "patch/package_inspect.h"

namespace velmora::test {
namespace {

TEST_F(ApplierTest, InspectListsHeaderAndSections) {
  const ByteVector package = PackageWriter(PackedVersion::FromParts(1, 2, 7))
                                 .Lzo1x()
                                 .Modify("data/m.dat", 4096, {{1, Bytes("ab")}})
                                 .Add("data/new/a.map", Bytes("map"))
                                 .Build();
  PutPackage(package);
  const PackageInspection inspection =
      InspectPackage((Packages() / kName).string(), kName, Sink());
  EXPECT_TRUE(Messages().empty());
  ASSERT_EQ(inspection.load, LoadStatus::kOk);
  EXPECT_TRUE(inspection.complete);
  EXPECT_EQ(inspection.header.compression, package::Compression::kLzo1x);
  EXPECT_EQ(inspection.header.version, PackedVersion::FromParts(1, 2, 7));
  ASSERT_EQ(inspection.sections.size(), 2u);
  EXPECT_EQ(inspection.sections[0].tag, package::kTagModify);
  EXPECT_EQ(inspection.sections[0].name, "data/m.dat");
  EXPECT_EQ(inspection.sections[0].dataLength, 10u);
  EXPECT_EQ(inspection.sections[0].finalSize, 4096u);
  EXPECT_EQ(inspection.sections[1].tag, package::kTagAdd);
  EXPECT_EQ(inspection.sections[1].name, "data/new/a.map");
  EXPECT_EQ(inspection.sections[1].dataLength, 3u);
  EXPECT_TRUE(Snapshot(Game()).empty());
}

TEST_F(ApplierTest, InspectReportsBrokenPackagesLikeTheApplier) {
  const ByteVector bogus = SectionBytes(0x0BADF00D, 0, "x", {});
  const ByteVector cases[] = {
      Bytes("short"),
      PackageWriter(kVersion).MagicField(0).Build(),
      PackageWriter(kVersion).CompressedBody(Bytes("garbage")).Build(),
      PackageWriter(kVersion).Lzo1x().UncompressedSizeField(3).Build(),
      PackageWriter(kVersion).Add("ok.dat", {}).Raw(bogus).Build(),
      PackageWriter(kVersion).Add("../escape.dat", {}).Build(),
      PackageWriter(kVersion).Add("ok.dat", {}).WithoutTerminator().Build(),
  };
  for (const ByteVector& package : cases) {
    SCOPED_TRACE(AsText(package));
    ClearMessages();
    PutPackage(package);
    const PackageInspection inspection =
        InspectPackage((Packages() / kName).string(), kName, Sink());
    EXPECT_FALSE(inspection.complete);
    const std::vector<MessageBoxRequest> inspected = Messages();
    EXPECT_TRUE(Snapshot(Game()).empty());
    ClearMessages();
    EXPECT_FALSE(Apply());
    EXPECT_EQ(inspected, Messages());
    std::filesystem::remove_all(Game());
    std::filesystem::create_directory(Game());
  }
}

TEST_F(ApplierTest, InspectDoesNotCheckTheVersion) {
  PutPackage(PackageWriter(PackedVersion::FromParts(9, 9, 9)).Build());
  const PackageInspection inspection =
      InspectPackage((Packages() / kName).string(), kName, Sink());
  EXPECT_TRUE(inspection.complete);
  EXPECT_EQ(inspection.header.version.ToDisplay(), "9.9.9");
}

}  // namespace
}  // namespace velmora::test
