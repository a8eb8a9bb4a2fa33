// The read-and-write file that MODI sections patch through gathers writes
// that follow each other and moves its position without touching the file;
// what reaches the file must be exactly what a plain stream would leave.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "patch/package_apply.h"
#include "platform/file.h"
#include "support/scratch_folder.h"

namespace velmora {
namespace {

using namespace std::string_literals;
using platform::File;

TEST(InPlaceFile, GatheredWritesSeeksAndReadsGiveThePlainStreamResult) {
  test::ScratchFolder folder;
  const std::string path = folder.Write("f.dat", "0123456789").string();
  std::unique_ptr<File> file = File::Open(path, File::Mode::kReadWrite);
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->Write("ab", 2));
  EXPECT_TRUE(file->SeekRelative(0));
  EXPECT_TRUE(file->Write("cd", 2));  // gathered with "ab"
  EXPECT_TRUE(file->SeekRelative(3));
  EXPECT_TRUE(file->Write("X", 1));
  EXPECT_EQ(file->Length(), 10u);
  EXPECT_TRUE(file->SeekRelative(-8));
  char buffer[4] = {};
  EXPECT_EQ(file->Read(buffer, 4), 4u);  // reads what is still gathered
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  EXPECT_FALSE(file->SeekRelative(-5));  // before the start: refused, position kept
  EXPECT_TRUE(file->Write("Y", 1));
  EXPECT_TRUE(file->SeekRelative(10));  // beyond the end: the gap reads as zeros
  EXPECT_TRUE(file->Write("Z", 1));
  EXPECT_TRUE(file->Close());
  EXPECT_FALSE(file->Close());
  EXPECT_EQ(test::ReadBytes(path), "abcdY56X89\0\0\0\0\0Z"s);
}

TEST(InPlaceFile, LargeWritesKeepTheirOrderWithGatheredOnes) {
  test::ScratchFolder folder;
  const std::string path = folder.Write("f.dat", "").string();
  const std::string large(200000, 'L');
  {
    std::unique_ptr<File> file = File::Open(path, File::Mode::kReadWrite);
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->Write("a", 1));
    EXPECT_TRUE(file->Write(large.data(), large.size()));
    EXPECT_TRUE(file->SeekRelative(-100000));
    EXPECT_TRUE(file->Write("b", 1));
    EXPECT_TRUE(file->SetLength(150000));
    // Closed by the destructor: what is gathered still reaches the file.
    EXPECT_TRUE(file->SeekRelative(-2));
    EXPECT_TRUE(file->Write("c", 1));
  }
  std::string expected = "a" + large;
  expected[100001] = 'b';
  expected.resize(150000);
  expected[100000] = 'c';
  EXPECT_EQ(test::ReadBytes(path), expected);
}

// Records with a Skip of 0 continue where the previous chunk ended.
TEST(InPlaceFile, ChunksWithoutSkipFollowEachOther) {
  test::ScratchFolder folder;
  const std::string path = folder.Write("f.dat", "................").string();
  const unsigned char list[] = {2,    0,    0,    0,    2, 0, 0, 0, 'a', 'b',  // skip 2, "ab"
                                0,    0,    0,    0,    1, 0, 0, 0, 'c',       // skip 0, "c"
                                0,    0,    0,    0,    0, 0, 0, 0,            // skip 0, nothing
                                0,    0,    0,    0,    2, 0, 0, 0, 'd', 'e',  // skip 0, "de"
                                0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 'E'};      // skip -1, "E"
  std::unique_ptr<File> file = File::Open(path, File::Mode::kReadWrite);
  ASSERT_TRUE(file);
  EXPECT_TRUE(ApplyChunkList(*file, list, sizeof list));
  EXPECT_TRUE(file->Close());
  EXPECT_EQ(test::ReadBytes(path), "..abcdE.........");
}

}  // namespace
}  // namespace velmora
