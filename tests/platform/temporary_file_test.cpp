// The scratch file of a publisher's run: bytes appended and read back at
// any offset, nothing left in its folder once it is gone, and the system's
// reason when it cannot be made.
#include "platform/temporary_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/scratch_folder.h"

namespace velmora::test {
namespace {

using platform::TemporaryFile;

std::size_t FilesIn(const std::filesystem::path& folder) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                                std::filesystem::directory_iterator()));
}

TEST(TemporaryFileTest, AppendsReadsBackAndLeavesNothing) {
  ScratchFolder folder;
  {
    const std::unique_ptr<TemporaryFile> file =
        TemporaryFile::Create(folder.Path().string(), ".scratch-");
    ASSERT_TRUE(file);
    EXPECT_EQ(std::filesystem::path(file->Path()).filename().string().rfind(".scratch-", 0), 0u);
    std::string content(3 << 20, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + i / 7);
    ASSERT_TRUE(file->Append(content.data(), 1000));
    ASSERT_TRUE(file->Append(content.data() + 1000, content.size() - 1000));
    EXPECT_EQ(file->Size(), content.size());
    std::string back(content.size(), '\0');
    EXPECT_EQ(file->ReadAt(0, back.data(), back.size()), back.size());
    EXPECT_TRUE(back == content);
    std::string piece(100, '\0');
    EXPECT_EQ(file->ReadAt(2 << 20, piece.data(), piece.size()), piece.size());
    EXPECT_EQ(piece, content.substr(2 << 20, 100));
    // At the end: what is there, and no failure.
    EXPECT_EQ(file->ReadAt(content.size() - 10, piece.data(), piece.size()), 10u);
    EXPECT_FALSE(file->LastError());
  }
  EXPECT_EQ(FilesIn(folder.Path()), 0u);
}

TEST(TemporaryFileTest, AMissingFolderSaysWhy) {
  ScratchFolder folder;
  platform::SystemError error;
  EXPECT_FALSE(TemporaryFile::Create((folder.Path() / "missing").string(), ".scratch-", &error));
  EXPECT_TRUE(error);
}

}  // namespace
}  // namespace velmora::test
