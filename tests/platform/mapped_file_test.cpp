// What a mapping's Release gives back and what it leaves: the bytes stay
// readable, from the file; a folder is not mapped.
#include "platform/file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/scratch_folder.h"

namespace velmora::test {
namespace {

using platform::MappedFile;

TEST(MappedFileTest, KeepsTheFileReadableAfterARelease) {
  ScratchFolder folder;
  std::string content(3 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
  WriteBytes(folder.Path() / "a.dat", content);
  const std::unique_ptr<MappedFile> mapped = MappedFile::Open((folder.Path() / "a.dat").string());
  ASSERT_TRUE(mapped);
  const std::span<const unsigned char> bytes = mapped->Bytes();
  ASSERT_EQ(bytes.size(), content.size());
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), content);
  // Pages given back come again from the file; parts that are not whole
  // pages, and bytes outside the mapping, are left as they are.
  mapped->Release(bytes.subspan(1000, 2 << 20));
  mapped->Release(bytes);
  mapped->Release(bytes.subspan(bytes.size() - 1));
  const std::string other = "not mapped";
  mapped->Release(std::span<const unsigned char>(
      reinterpret_cast<const unsigned char*>(other.data()), other.size()));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), content);
}

TEST(MappedFileTest, AFolderIsNotMapped) {
  ScratchFolder folder;
  std::filesystem::create_directory(folder.Path() / "dir");
  EXPECT_FALSE(MappedFile::Open((folder.Path() / "dir").string()));
}

}  // namespace
}  // namespace velmora::test
