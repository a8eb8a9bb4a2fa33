// The file layer the applier runs on: the three open modes, lengths,
// relative moves, set length, directories and attributes.
#include "platform/file.h"

#include <cerrno>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "support/scratch_folder.h"

namespace velmora::test {
namespace {

using namespace std::string_literals;
using platform::File;

// Runs the platform file layer against real entries in a temporary folder. The test framework
// builds a new fixture, and with it a new folder, for each test, so no test sees the files of
// another. Most tests prepare a file with WriteBytes, work on it through File, and compare the
// whole content with ReadBytes afterwards. That comparison comes after the file is closed, because
// a successful write may still sit in a buffer. The free functions for directories, attributes and
// existence are checked against std::filesystem instead.
class FileTest : public ::testing::Test {
 protected:
  std::filesystem::path At(const std::string& relative) const { return m_folder.Path() / relative; }
  // The file layer takes its paths as text, std::filesystem as path objects; Text and At name the
  // same entry.
  std::string Text(const std::string& relative) const { return At(relative).string(); }
  // Tests append their own separator to this text and count byte offsets from its size.
  std::string Base() const { return m_folder.Path().string(); }

 private:
  ScratchFolder m_folder;
};

// The order of the cases matters. The kWrite open of missing.dat creates it, so the two opens that
// must fail come before it.
TEST_F(FileTest, OpenModes) {
  WriteBytes(At("exists.dat"), "content");
  std::filesystem::create_directory(At("dir"));
  struct Case {
    const char* path;
    File::Mode mode;
    bool opens;
  } cases[] = {
      {"exists.dat", File::Mode::kRead, true},
      {"exists.dat", File::Mode::kReadWrite, true},
      {"exists.dat", File::Mode::kWrite, true},
      {"missing.dat", File::Mode::kRead, false},
      {"missing.dat", File::Mode::kReadWrite, false},
      {"missing.dat", File::Mode::kWrite, true},
      {"dir", File::Mode::kRead, false},
      {"dir", File::Mode::kReadWrite, false},
      {"dir", File::Mode::kWrite, false},
      {"nodir/x.dat", File::Mode::kWrite, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The opened file is a temporary and closes at the end of this statement, before the next case
    // opens the same path.
    EXPECT_EQ(File::Open(Text(c.path), c.mode) != nullptr, c.opens);
  }
  // Opening for writing is enough to create the entry; nothing was written to it.
  EXPECT_TRUE(std::filesystem::exists(At("missing.dat")));
}

// The position runs 0, 2 after "ab", 5 after the move, 6 after "X", 0 after moving back by 6, and
// 1 after "Y". So "X" replaces the 5 and "Y" replaces the "a" written first.
TEST_F(FileTest, ReadWriteKeepsContentAndStartsAtTheFirstByte) {
  WriteBytes(At("f.dat"), "0123456789");
  auto file = File::Open(Text("f.dat"), File::Mode::kReadWrite);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Length(), 10u);
  EXPECT_TRUE(file->Write("ab", 2));
  EXPECT_TRUE(file->SeekRelative(3));
  EXPECT_TRUE(file->Write("X", 1));
  EXPECT_TRUE(file->SeekRelative(-6));
  EXPECT_TRUE(file->Write("Y", 1));
  // From 1 the target would be -99. The refused move does not count against the close, which still
  // succeeds.
  EXPECT_FALSE(file->SeekRelative(-100));
  EXPECT_TRUE(file->Close());
  EXPECT_EQ(ReadBytes(At("f.dat")), "Yb234X6789");
}

TEST_F(FileTest, WriteTruncatesAndReadReadsBack) {
  WriteBytes(At("f.dat"), "old content");
  {
    auto file = File::Open(Text("f.dat"), File::Mode::kWrite);
    ASSERT_TRUE(file);
    // The old content is gone at the open, before the first write.
    EXPECT_EQ(file->Length(), 0u);
    EXPECT_TRUE(file->Write("new", 3));
    // Writing no bytes is a success, not an error.
    EXPECT_TRUE(file->Write("", 0));
  }  // closed by the destructor
  auto file = File::Open(Text("f.dat"), File::Mode::kRead);
  ASSERT_TRUE(file);
  char buffer[16] = {};
  // A short count is the normal answer at the end of the file: 16 bytes are asked for and 3
  // arrive.
  EXPECT_EQ(file->Read(buffer, sizeof buffer), 3u);
  EXPECT_EQ(std::string(buffer, 3), "new");
  EXPECT_TRUE(file->Close());
  // A file closes once; a second call reports failure instead of repeating the first result.
  EXPECT_FALSE(file->Close());

  // A failed write is remembered: the close reports it too.
  auto readOnly = File::Open(Text("f.dat"), File::Mode::kRead);
  ASSERT_TRUE(readOnly);
  EXPECT_FALSE(readOnly->Write("x", 1));
  EXPECT_FALSE(readOnly->Close());
  EXPECT_EQ(ReadBytes(At("f.dat")), "new");
}

// A write of several megabytes reaches the system in pieces; every byte
// arrives in order, in both writing modes, after smaller writes too.
TEST_F(FileTest, LargeWritesArriveWhole) {
  // That is 5255225 bytes, an odd number, so pieces of any even size leave a partial one at the
  // end.
  std::string big(5 * 1024 * 1024 + 12345, '\0');
  // i * 131 alone would repeat every 256 bytes; i / 7 stretches the period to 1792. A piece
  // misplaced by a power of two therefore shows up as a difference.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + i / 7);
  for (const File::Mode mode : {File::Mode::kWrite, File::Mode::kReadWrite}) {
    WriteBytes(At("big.dat"), "old");
    auto file = File::Open(Text("big.dat"), mode);
    ASSERT_TRUE(file);
    // The two bytes leave the large write starting at offset 2 with earlier data still to be kept
    // in front of it.
    EXPECT_TRUE(file->Write("ab", 2));
    EXPECT_TRUE(file->Write(big.data(), big.size()));
    EXPECT_TRUE(file->Close());
    EXPECT_EQ(ReadBytes(At("big.dat")), "ab" + big);
  }
}

TEST_F(FileTest, SetLengthFlushesThenCutsOrExtends) {
  struct Case {
    std::uint64_t length;
    // The last case needs the s suffix: a plain literal would end at the first zero byte and lose
    // the extension being checked.
    std::string after;
  } cases[] = {{0, ""}, {3, "XY2"}, {6, "XY2345"}, {9, "XY2345\0\0\0"s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    WriteBytes(At("f.dat"), "012345");
    auto file = File::Open(Text("f.dat"), File::Mode::kReadWrite);
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->Write("XY", 2));  // still buffered
    // The buffered "XY" has to reach the file before its length changes. With the order reversed,
    // cutting to 0 would leave "XY" after the close instead of nothing.
    EXPECT_TRUE(file->SetLength(c.length));
    EXPECT_EQ(file->Length(), c.length);
    EXPECT_TRUE(file->Close());
    EXPECT_EQ(ReadBytes(At("f.dat")), c.after);
  }
}

// Each failure keeps the system's reason, for the messages that add it.
TEST_F(FileTest, FailuresKeepTheSystemsReason) {
  using platform::SystemError;
  SystemError error;
  EXPECT_EQ(File::Open(Text("missing.dat"), File::Mode::kRead, &error), nullptr);
  EXPECT_EQ(error, SystemError::FromErrno(ENOENT));
  EXPECT_NE(platform::SystemErrorText(error), "");
  // A default SystemError stands for no failure and yields no text.
  EXPECT_EQ(platform::SystemErrorText(SystemError{}), "");

  WriteBytes(At("f.dat"), "abc");
  for (File::Mode mode : {File::Mode::kRead, File::Mode::kReadWrite}) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto file = File::Open(Text("f.dat"), mode);
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->LastError());
    // The end of the file is no failure of the system.
    char buffer[8];
    EXPECT_EQ(file->Read(buffer, sizeof buffer), 3u);
    EXPECT_FALSE(file->LastError());
    // The read left the position at 3, so this aims at -97, which the layer reports as EINVAL.
    EXPECT_FALSE(file->SeekRelative(-100));
    EXPECT_EQ(file->LastError(), SystemError::FromErrno(EINVAL));
    EXPECT_TRUE(file->Close());
    // A successful close does not clear the reason, so a caller may close first and ask
    // afterwards.
    EXPECT_EQ(file->LastError(), SystemError::FromErrno(EINVAL));
  }
}

TEST_F(FileTest, AMappedFileShowsItsBytesWhole) {
  std::string bytes(3 << 20, '\0');
  // i * 7 repeats every 256 bytes, which would make all blocks of 4096 alike. Adding the block
  // number makes neighbouring blocks differ, so swapped ones are noticed.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
  WriteBytes(At("form.dat"), bytes);
  WriteBytes(At("empty.dat"), "");
  {
    const auto mapped = platform::MappedFile::Open(Text("form.dat"));
    ASSERT_TRUE(mapped);
    // The span does not own the bytes; it must not be used after mapped is gone.
    const std::span<const unsigned char> view = mapped->Bytes();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.data()), view.size()), bytes);
    // The systems refuse to map zero bytes, so an empty file needs its own path to succeed with an
    // empty view.
    const auto empty = platform::MappedFile::Open(Text("empty.dat"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->Bytes().empty());
  }
  // Unmapped, the file may go (Windows refuses that while a view is open).
  EXPECT_TRUE(std::filesystem::remove(At("form.dat")));
  platform::SystemError error;
  EXPECT_EQ(platform::MappedFile::Open(Text("missing.dat"), &error), nullptr);
  EXPECT_EQ(error, platform::SystemError::FromErrno(ENOENT));
}

// The separators the program composes itself, in either form.
TEST_F(FileTest, BackslashesAreSeparators) {
  std::filesystem::create_directories(At("a/b"));
  const std::string base = Base();
  // Only the composed part is converted. The base is a real path, and on POSIX a backslash in it
  // could belong to a name.
  EXPECT_TRUE(platform::CreateOneDirectory(base + platform::SystemSeparators("\\a\\b\\c")));
  EXPECT_TRUE(std::filesystem::is_directory(At("a/b/c")));
  auto file = File::Open(base + platform::SystemSeparators("\\a/b\\c\\f.dat"), File::Mode::kWrite);
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->Close());
  EXPECT_TRUE(std::filesystem::exists(At("a/b/c/f.dat")));
  EXPECT_TRUE(platform::PathExists(base + platform::SystemSeparators("\\a\\b\\c\\f.dat")));
}

// Each directory in order, and the ones made are told; after one that
// cannot be made, nothing deeper.
TEST_F(FileTest, CreateDirectoriesOnTheWayMakesEachInOrder) {
  std::filesystem::create_directory(At("a"));
  const std::string root = Base() + "/";
  const std::string path = Base() + "/a/b/c/d.dat";
  // Each offset is the length of a prefix that names a directory. With a base of 10 bytes, a is
  // 12, the end of "/a"; a + 2 ends "/a/b" and a + 4 ends "/a/b/c".
  const std::size_t a = Base().size() + 2;
  // As paths, so that either separator counts where the system takes both.
  const auto made = [](const std::vector<std::string>& texts) {
    return std::vector<std::filesystem::path>(texts.begin(), texts.end());
  };
  EXPECT_EQ(made(platform::CreateDirectoriesOnTheWay(root, path, {a + 2, a + 4})),
            (std::vector<std::filesystem::path>{At("a/b"), At("a/b/c")}));
  EXPECT_TRUE(std::filesystem::is_directory(At("a/b/c")));
  // The last component has no offset in the list, so it is not made a directory.
  EXPECT_FALSE(std::filesystem::exists(At("a/b/c/d.dat")));
  // Existing ones are passed over; a missing parent stops the way.
  const std::string other = Base() + "/a/b/x/y/z";
  const std::size_t b = Base().size() + 4;
  // b ends "/a/b", which exists and is left out of the result; the next two offsets make x and
  // x/y.
  EXPECT_EQ(made(platform::CreateDirectoriesOnTheWay(root, other, {b, b + 2, b + 4})),
            (std::vector<std::filesystem::path>{At("a/b/x"), At("a/b/x/y")}));
  EXPECT_TRUE(std::filesystem::is_directory(At("a/b/x/y")));
  // The only offset ends "/m/n". Its parent m is not listed, so it is not made, and n cannot be
  // made without it.
  EXPECT_TRUE(
      platform::CreateDirectoriesOnTheWay(root, Base() + "/m/n/o", {Base().size() + 4}).empty());
  EXPECT_FALSE(std::filesystem::exists(At("m")));
}

TEST_F(FileTest, CreateOneDirectoryMakesOneLevel) {
  EXPECT_TRUE(platform::CreateOneDirectory(Text("one")));
  // An existing directory is a failure here, whereas CreateDirectoriesOnTheWay passes over it.
  EXPECT_FALSE(platform::CreateOneDirectory(Text("one")));
  EXPECT_FALSE(platform::CreateOneDirectory(Text("two/three")));
  EXPECT_FALSE(std::filesystem::exists(At("two")));
}

TEST_F(FileTest, PathExistsForEveryKindOfEntry) {
  WriteBytes(At("f.dat"), "x");
  std::filesystem::create_directory(At("d"));
  EXPECT_TRUE(platform::PathExists(Text("f.dat")));
  // A directory counts as an entry although File::Open refuses it.
  EXPECT_TRUE(platform::PathExists(Text("d")));
  EXPECT_FALSE(platform::PathExists(Text("none")));
}

TEST_F(FileTest, SetNormalAttributesMakesAFileWritable) {
  WriteBytes(At("ro.dat"), "x");
  // The owner may only read, so the write permission found later must come from the call.
  std::filesystem::permissions(At("ro.dat"), std::filesystem::perms::owner_read);
  EXPECT_TRUE(platform::SetNormalAttributes(Text("ro.dat")));
  const auto perms = std::filesystem::status(At("ro.dat")).permissions();
  EXPECT_NE(perms & std::filesystem::perms::owner_write, std::filesystem::perms::none);
  EXPECT_FALSE(platform::SetNormalAttributes(Text("missing.dat")));
}

TEST_F(FileTest, CurrentDirectory) {
  const std::optional<std::string> current = platform::CurrentDirectory();
  // Stops the test before an empty optional is dereferenced.
  ASSERT_TRUE(current);
  EXPECT_EQ(*current, std::filesystem::current_path().string());
}

}  // namespace
}  // namespace velmora::test
