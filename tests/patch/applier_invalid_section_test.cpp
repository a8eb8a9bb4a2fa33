// Sections that would make the applier read past the body or write outside
// the game folder stop the walk as an invalid section, before their target
// is opened; sections before them stay applied.
#include <filesystem>

#include "applier_fixture.h"
#include "patch/format1/reader.h"
#include "patch/section_name.h"

namespace velmora::test {
namespace {

using namespace std::string_literals;

// One little-endian field as bytes, for sections put together by hand with lengths that the writer
// would not produce.
ByteVector Le32(std::uint32_t value) {
  ByteVector bytes;
  AppendLe32(bytes, value);
  return bytes;
}

ByteVector Concat(std::initializer_list<ByteVector> parts) {
  ByteVector all;
  for (const ByteVector& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The fixed fields of a section with an explicit Name length.
ByteVector SectionStart(std::uint32_t tag, std::uint32_t nameLength, std::string_view name) {
  // The length is written as given and never compared with the name, which is how a case can claim
  // 1000 bytes for a short one. The caller supplies the NUL, the Data length and the Data.
  return Concat({Le32(tag), Le32(0), Le32(nameLength), Bytes(name)});
}

struct InvalidCase {
  const char* label;
  ByteVector rawTail;     // after one good ADDF section
  // False where the next bytes must really be absent. The four zero bytes of the end tag would
  // otherwise pass for a Data length of 0, or supply the one byte missing from "ab".
  bool terminate = true;  // whether the writer appends the zero tag
};

std::vector<InvalidCase> InvalidCases() {
  const std::uint32_t kModify = package::kTagModify;
  const std::uint32_t kAdd = package::kTagAdd;
  // The s suffix keeps the NUL, so "t.dat\0"s has the 6 bytes its length claims. A chunk record
  // needs 8 bytes before its data: a Data length of 4 cuts that header, and 13 holds one record of
  // 9 and half a header. In the last case 8 + 0xFFFFFFFF wraps to 7 in 32 bits, which would seem
  // to fit into 9, so the check must not rely on such a sum.
  return {
      {"no terminating tag", {}, false},
      {"half a terminating tag", ByteVector{0, 0}, false},
      {"a tag and nothing more", Le32(kAdd), false},
      {"cut short inside the fixed fields", Concat({Le32(kModify), Le32(4)}), false},
      {"Name length 0", Concat({SectionStart(kAdd, 0, ""), Le32(0)})},
      {"Name without a NUL within its length",
       Concat({SectionStart(kAdd, 5, "t.dat"), Le32(1), Bytes("x")})},
      {"Name length beyond the body", SectionStart(kAdd, 1000, "t.dat\0"s), false},
      {"Data length beyond the body",
       Concat({SectionStart(kAdd, 6, "t.dat\0"s), Le32(100), Bytes("short")}), false},
      {"Data length field cut off", SectionStart(kAdd, 6, "t.dat\0"s), false},
      {"Data length just one byte too long",
       Concat({SectionStart(kAdd, 6, "t.dat\0"s), Le32(3), Bytes("ab")}), false},
      {"chunk record header runs past D",
       Concat({SectionStart(kModify, 6, "t.dat\0"s), Le32(4), Le32(0)})},
      {"chunk bytes run past D",
       Concat({SectionStart(kModify, 6, "t.dat\0"s), Le32(10), Le32(0), Le32(5), Bytes("ab")})},
      {"second chunk record runs past D", Concat({SectionStart(kModify, 6, "t.dat\0"s), Le32(13),
                                                  Le32(0), Le32(1), Bytes("a"), Le32(0)})},
      {"chunk length near 2^32", Concat({SectionStart(kModify, 6, "t.dat\0"s), Le32(9), Le32(0),
                                         Le32(0xFFFFFFFF), Bytes("a")})},
  };
}

TEST_F(ApplierTest, SectionsPastTheBodyAreInvalid) {
  PutGameFile("t.dat", "target");
  for (bool lzo : {false, true}) {
    for (const InvalidCase& c : InvalidCases()) {
      SCOPED_TRACE(std::string(c.label) + (lzo ? " (LZO1X)" : " (bzip2)"));
      ClearMessages();
      // Removed in each round, so finding it afterwards proves that this round's package wrote it.
      std::filesystem::remove(Game() / "first.dat");
      PackageWriter writer(kVersion);
      if (lzo) writer.Lzo1x();
      writer.Add("first.dat", Bytes("1")).Raw(c.rawTail);
      if (!c.terminate) writer.WithoutTerminator();
      EXPECT_FALSE(ApplyPackage(writer.Build()));
      EXPECT_EQ(Messages(), ErrorBoxes({std::string(kName) + "含有不合法的数据节!"}));
      EXPECT_EQ(GameFile("first.dat"), "1");
      // The target exists and would open, so its unchanged content shows that a bad section is
      // refused before any of its chunks is written.
      EXPECT_EQ(GameFile("t.dat"), "target");
    }
  }
}

TEST_F(ApplierTest, DeclaredSizeCoversOnlyPartOfTheBody) {
  // The stream decodes to its declared size, but the declared size ends in
  // the middle of the second section: the walk stops there.
  const ByteVector body =
      PackageWriter(kVersion).Add("first.dat", Bytes("1")).Add("second.dat", Bytes("2")).Body();
  // The second section takes 12 bytes of fixed fields, 11 of name with NUL, 4 of Data length and 1
  // of Data, 28 in all. Dropping 10 bytes from the end therefore cuts into it and leaves the first
  // section whole.
  const ByteVector cut(body.begin(), body.end() - 10);
  // The declared size equals what the stream yields, so the length check passes and the failure
  // has to come from the walk over the sections.
  const ByteVector package = PackageWriter(kVersion)
                                 .Lzo1x()
                                 .UncompressedSizeField(static_cast<std::uint32_t>(cut.size()))
                                 .CompressedBody(CompressLzo1x(cut, LzoMethod::kFast))
                                 .Build();
  EXPECT_FALSE(ApplyPackage(package));
  EXPECT_EQ(Messages(), ErrorBoxes({std::string(kName) + "含有不合法的数据节!"}));
  EXPECT_EQ(GameFile("first.dat"), "1");
  EXPECT_FALSE(std::filesystem::exists(Game() / "second.dat"));
}

// Both separators, drive letters and network paths are listed, because a Name must be refused on
// every system and not just where that form has a meaning. "a/.." is refused too, although it
// leads back to the game folder itself.
const char* const kEscapingNames[] = {
    "/abs.dat",
    "\\abs.dat",
    "\\\\server\\share\\x.dat",
    "\\\\?\\C:\\x.dat",
    "C:x.dat",
    "c:\\x.dat",
    "Z:/x.dat",
    "..",
    "../outside.dat",
    "..\\outside.dat",
    "a/../../outside.dat",
    "a\\..\\..\\outside.dat",
    "a/..",
    "sub/../../x.dat",
};

TEST_F(ApplierTest, NamesThatLeaveTheGameFolderAreInvalid) {
  // These folders exist so that names such as "a/../../outside.dat" would really resolve. Without
  // them a failed open could hide a missing name check.
  std::filesystem::create_directories(Game() / "a");
  std::filesystem::create_directories(Game() / "sub");
  const TreeSnapshot rootBefore = Snapshot(Root());
  for (const char* name : kEscapingNames) {
    for (std::uint32_t tag : {package::kTagAdd, package::kTagModify}) {
      SCOPED_TRACE(std::string(name) + (tag == package::kTagAdd ? " (ADDF)" : " (MODI)"));
      ClearMessages();
      // A MODI section with empty Data has no chunk that could be wrong, which leaves the name as
      // the one reason to refuse it.
      const ByteVector data = tag == package::kTagAdd ? Bytes("evil") : ByteVector();
      const ByteVector package =
          PackageWriter(kVersion).Raw(SectionBytes(tag, 0, name, data)).Build();
      PutPackage(package);
      // Taken after the package is written, since the package folder lies under the same root.
      // Covering the root instead of the game folder also reveals files written beside it.
      const TreeSnapshot before = Snapshot(Root());
      EXPECT_FALSE(Apply());
      EXPECT_EQ(Messages(), ErrorBoxes({std::string(kName) + "含有不合法的数据节!"}));
      EXPECT_EQ(Snapshot(Root()), before);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(Root() / "outside.dat"));
}

// Windows sends the bytes for such a Name to a device; packages are made on
// one system and applied on another, so the Name is invalid everywhere.
const char* const kDeviceNames[] = {
    "CON",        "con",         "Prn.txt",    "aux",
    "NUL",        "nul .txt",    "NUL ",       "NUL...",
    "nul.tar.gz", "com1.dat",    "COM9",       "lpt1",
    "LPT9.log",   "data/AUX",    "data\\nul",  "data/con/x.dat",
    "conin$",     "CONOUT$.txt", "aux:stream",
};

TEST_F(ApplierTest, NamesWithADeviceComponentAreInvalid) {
  std::filesystem::create_directories(Game() / "data");
  for (const char* name : kDeviceNames) {
    for (std::uint32_t tag : {package::kTagAdd, package::kTagModify}) {
      SCOPED_TRACE(std::string(name) + (tag == package::kTagAdd ? " (ADDF)" : " (MODI)"));
      ClearMessages();
      const ByteVector data = tag == package::kTagAdd ? Bytes("to a port") : ByteVector();
      PutPackage(PackageWriter(kVersion)
                     .Add("first.dat", Bytes("1"))
                     .Raw(SectionBytes(tag, 0, name, data))
                     .Build());
      // Deleted before the snapshot, so that the file is absent from it and must be written anew
      // in this round.
      std::filesystem::remove(Game() / "first.dat");
      const TreeSnapshot before = Snapshot(Root());
      EXPECT_FALSE(Apply());
      EXPECT_EQ(Messages(), ErrorBoxes({std::string(kName) + "含有不合法的数据节!"}));
      TreeSnapshot after = Snapshot(Root());
      // The erase both proves that the first section was applied and takes out the one allowed
      // difference, so the rest of the tree must match exactly.
      EXPECT_EQ(after.erase("game/first.dat"), 1u) << "sections before it stay applied";
      EXPECT_EQ(after, before);
    }
  }
}

TEST(DeviceNameTest, OnlyReservedNamesAreDevices) {
  for (const char* name : kDeviceNames) {
    // IsReservedDeviceName takes a single component while NameStaysInside takes the whole name, so
    // the part after the last separator is cut out first. In "data/con/x.dat" the device is the
    // middle folder, hence the exception.
    std::string_view last = name;
    last = last.substr(
        last.find_last_of("/\\") == std::string_view::npos ? 0 : last.find_last_of("/\\") + 1);
    if (std::string_view(name) == "data/con/x.dat") last = "con";
    EXPECT_TRUE(IsReservedDeviceName(last)) << name;
    EXPECT_FALSE(NameStaysInside(name)) << name;
  }
  // Windows counts superscript digits as port numbers too (UTF-8 here).
  for (const char* name : {"COM\xC2\xB9", "lpt\xC2\xB3.dat", "Com\xC2\xB2"}) {
    EXPECT_TRUE(IsReservedDeviceName(name)) << name;
  }
  // Near misses that must stay usable: a longer word, two digits after COM, no digit at all, a
  // leading space, the device word as extension, or CONIN without its dollar sign.
  for (const char* name : {"CONSOLE.dat", "nul_file", "auxiliary", "a.con", "COM10", "LPT", "COM",
                           "com0x", "xnul", " nul", "data/com.dat", "prn-list.txt", "CONIN"}) {
    EXPECT_FALSE(IsReservedDeviceName(name)) << name;
    EXPECT_TRUE(NameStaysInside(name)) << name;
  }
}

TEST_F(ApplierTest, NamesWithDotsThatStayInsideAreFine) {
  std::filesystem::create_directories(Game() / "a");
  // Dots are harmless unless a component is exactly "..": "..x" and "...dat" are ordinary file
  // names, and "." stays in the same folder.
  for (const char* name : {"a..b.dat", "a/...dat", "./dot.dat", "a/./x.dat", "..x"}) {
    SCOPED_TRACE(name);
    ClearMessages();
    EXPECT_TRUE(ApplyPackage(PackageWriter(kVersion).Add(name, Bytes("ok")).Build()));
    EXPECT_TRUE(Messages().empty());
    EXPECT_EQ(GameFile(name), "ok");
  }
}

TEST(ApplyChunkListTest, StopsAtARecordThatDoesNotFit) {
  ScratchFolder folder;
  const std::filesystem::path path = folder.Path() / "f.dat";
  WriteBytes(path, "0123456789");
  // A whole record followed by a record header that claims more than is
  // left; the list is exactly as long as given, so reading on would be
  // caught by the address sanitizer.
  ByteVector list = ChunkListBytes({{1, Bytes("A")}});
  AppendLe32(list, 0);
  AppendLe32(list, 50);
  // The list is now 9 + 8 + 1 = 18 bytes long, and its second record claims 50 bytes where 1 is
  // left.
  list.push_back('B');
  auto file = platform::File::Open(path.string(), platform::File::Mode::kReadWrite);
  ASSERT_TRUE(file);
  // Called directly, the function treats the record that does not fit as the end of the list and
  // reports success. In a package the same record makes the section invalid before its target is
  // opened.
  EXPECT_TRUE(ApplyChunkList(*file, list.data(), static_cast<std::uint32_t>(list.size())));
  // Closed before the file is read back, so that the comparison sees what was written.
  EXPECT_TRUE(file->Close());
  EXPECT_EQ(ReadBytes(path), "0A23456789");
}

}  // namespace
}  // namespace velmora::test
