// What ApplyPackageFile returns for each way a package stops: the kind, the
// package's name, the file concerned and the system's reason, and that
// CPatchApplier shows exactly the text of that value.
#include <cerrno>
#include <functional>

#include "applier_fixture.h"

namespace velmora::test {
namespace {

using Kind = PackageErrorKind;
using platform::SystemError;

// Each row is run twice on the same package: ApplyPackageFile must return the value built from the
// row, then Apply must fail again and show that value's text. A row's setup must therefore leave a
// state in which a second run still fails in the same way.
TEST_F(ApplierTest, EachFailureReturnsItsKindFileAndReason) {
  const std::string package = PackageDir() + kName;
  const struct {
    const char* label;
    // Called inside the loop, so building the table writes nothing and no row's package overwrites
    // another's too early.
    std::function<void()> setup;
    Kind kind;
    std::string path;
    // Stays empty where the package's content is at fault. The three rows with ENOENT are those
    // where a file could not be opened.
    SystemError system;
  } cases[] = {
      {"missing package", [] {}, Kind::kCannotOpenPackage, package, SystemError::FromErrno(ENOENT)},
      {"short header", [this] { PutPackage(Bytes("ZBLV")); }, Kind::kShortHeader, package, {}},
      {"unknown magic",
       [this] { PutPackage(PackageWriter(kVersion).MagicField(1).Build()); },
       Kind::kNotPackage,
       package,
       {}},
      {"other version",
       [this] { PutPackage(PackageWriter(kVersion.WithBuild(9)).Build()); },
       Kind::kWrongVersion,
       package,
       {}},
      {"bzip2 garbage",
       [this] { PutPackage(PackageWriter(kVersion).CompressedBody(Bytes("junk")).Build()); },
       Kind::kBzip2Failed,
       package,
       {}},
      {"bzip2 length",
       [this] { PutPackage(PackageWriter(kVersion).UncompressedSizeField(5).Build()); },
       Kind::kBzip2LengthMismatch,
       package,
       {}},
      {"LZO1X garbage",
       [this] {
         PutPackage(PackageWriter(kVersion).Lzo1x().CompressedBody(ByteVector(40, 0xFF)).Build());
       },
       Kind::kLzo1xFailed,
       package,
       {}},
      {"LZO1X length",
       [this] { PutPackage(PackageWriter(kVersion).Lzo1x().UncompressedSizeField(5).Build()); },
       Kind::kLzo1xLengthMismatch,
       package,
       {}},
      {"no terminating tag",
       [this] { PutPackage(PackageWriter(kVersion).WithoutTerminator().Build()); },
       Kind::kInvalidSection,
       package,
       {}},
      {"missing MODI target",
       [this] { PutPackage(PackageWriter(kVersion).Modify("gone.dat", 0, {}).Build()); },
       Kind::kCannotOpenModified, ShownTarget("gone.dat"), SystemError::FromErrno(ENOENT)},
      {"ADDF below a missing folder",
       [this] { PutPackage(PackageWriter(kVersion).Add("nodir/a.dat", {}).Build()); },
       Kind::kCannotOpenAdded, ShownTarget("nodir/a.dat"), SystemError::FromErrno(ENOENT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears the previous row's package, so that a row whose setup writes nothing really finds
    // none, wherever it stands in the table. Removing a file that does not exist is no error here.
    std::filesystem::remove(Packages() / kName);
    c.setup();
    const PackageError expected{c.kind, kName, c.path, c.system};
    EXPECT_EQ(ApplyPackageFile(Target(), Unkeyed(), nullptr), expected);
    // The applier shows that value's text and nothing else.
    ClearMessages();
    EXPECT_FALSE(Apply());
    // A kind without a text, such as a header cut short, must show no box at all, so the expected
    // list is then empty instead of holding one blank message.
    const std::optional<std::string> text = PackageErrorText(expected);
    EXPECT_EQ(Messages(),
              ErrorBoxes(text ? std::vector<std::string>{*text} : std::vector<std::string>{}));
  }
}

TEST_F(ApplierTest, AWholePackageReturnsNoError) {
  PutGameFile("m.dat", "0123");
  // The chunk moves 1 byte forward and writes one byte over the old one: "0123" becomes "0X23",
  // with the length unchanged.
  PutPackage(PackageWriter(kVersion).Modify("m.dat", 4, {{1, Bytes("X")}}).Build());
  EXPECT_EQ(ApplyPackageFile(Target(), Unkeyed(), nullptr), std::nullopt);
  EXPECT_EQ(GameFile("m.dat"), "0X23");
}

}  // namespace
}  // namespace velmora::test
