// The check of a dry run: it stops where the applier would, with the same
// error, lists the writes in order and leaves the game folder untouched.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "applier_fixture.h"
#include "patch/package_check.h"

namespace velmora::test {
namespace {

class PackageCheckTest : public ApplierTest {
 protected:
  // Without a set of its own a call starts from an empty one, so it sees only the files on disk. A
  // set passed in is shared between calls and carries the files one package adds over to the next.
  std::optional<PackageError> Check(std::set<std::string>* added = nullptr) {
    std::set<std::string> none;
    m_writes.clear();
    return CheckPackageFile(Target(), Unkeyed(), added ? added : &none, &m_writes, nullptr);
  }
  // Every entry below the game folder with its content ("" for a folder).
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Game())) {
      entries[entry.path().string()] = entry.is_directory() ? "" : ReadBytes(entry.path());
    }
    return entries;
  }

  std::vector<PlannedWrite> m_writes;
};

TEST_F(PackageCheckTest, StopsWhereTheApplierStopsWithTheSameError) {
  struct Case {
    const char* label;
    ByteVector package;
  } cases[] = {
      {"wrong version", PackageWriter(PackedVersion::FromParts(1, 2, 7)).Add("a", {}).Build()},
      {"bzip2 body cut short",
       [] {
         ByteVector bytes = PackageWriter(kVersion).Add("a", Bytes("abc")).Build();
         // The header stays whole and only the last 4 bytes of the stream go, which cuts into
         // bzip2's closing checksum.
         bytes.resize(bytes.size() - 4);
         return bytes;
       }()},
      {"MODI target missing",
       PackageWriter(kVersion).Add("a.dat", Bytes("a")).Modify("gone.dat", 1, {}).Build()},
      {"ADDF below a top folder that is missing",
       PackageWriter(kVersion).Add("none/a.dat", Bytes("a")).Build()},
      {"no terminating tag",
       PackageWriter(kVersion).Add("a.dat", Bytes("a")).WithoutTerminator().Build()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The applier at the end of each case works on the real folder and may leave files behind, so
    // the next case starts from a new folder holding only keep.dat.
    std::filesystem::remove_all(Game());
    std::filesystem::create_directory(Game());
    PutGameFile("keep.dat", "keep");
    PutPackage(c.package);
    const auto before = Snapshot();
    // The check has to run before the applier: both must meet the same untouched folder, or their
    // errors could not be compared.
    const std::optional<PackageError> checked = Check();
    EXPECT_EQ(Snapshot(), before);
    const std::optional<PackageError> applied = ApplyPackageFile(Target(), Unkeyed(), nullptr);
    // Both must have failed before the errors are read through the pointers below.
    ASSERT_TRUE(checked);
    ASSERT_TRUE(applied);
    EXPECT_EQ(checked->kind, applied->kind);
    EXPECT_EQ(checked->package, applied->package);
    EXPECT_EQ(checked->path, applied->path);
    // Only whether a system reason is present is compared, not its code.
    EXPECT_EQ(static_cast<bool>(checked->system), static_cast<bool>(applied->system));
  }
}

TEST_F(PackageCheckTest, ListsTheWritesAndCountsEarlierAddsAsPresent) {
  PutGameFile("data/m.dat", "0123456789");
  PutPackage(PackageWriter(kVersion)
                 .Modify("data/m.dat", 4, {{1, Bytes("X")}})
                 .Add("data/deep/new.dat", Bytes("new"))
                 .Modify("data/deep/new.dat", 2, {})
                 .Build());
  const auto before = Snapshot();
  // Filled by the first check and handed to the later one; nothing is written to disk in between.
  std::set<std::string> added;
  EXPECT_EQ(Check(&added), std::nullopt);
  EXPECT_EQ(Snapshot(), before);
  // The last number is the file's new size: 4 as given to Modify, 3 for the bytes of "new", then
  // 2. The third write passes although new.dat is not on disk, because the second has already been
  // counted as adding it.
  EXPECT_EQ(m_writes,
            (std::vector<PlannedWrite>{
                {package::kTagModify, "data/m.dat", ShownTarget("data/m.dat"), 4},
                {package::kTagAdd, "data/deep/new.dat", ShownTarget("data/deep/new.dat"), 3},
                {package::kTagModify, "data/deep/new.dat", ShownTarget("data/deep/new.dat"), 2},
            }));

  // A later package of the same run may patch what this one adds.
  PutPackage(PackageWriter(kVersion).Modify("data/deep/new.dat", 1, {}).Build());
  EXPECT_EQ(Check(&added), std::nullopt);
  // The same package without the shared set: new.dat is then neither on disk nor known as added,
  // so it cannot be opened.
  EXPECT_EQ(Check()->kind, PackageErrorKind::kCannotOpenModified);
}

}  // namespace
}  // namespace velmora::test
