// POSIX specifics of the file layer.
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "support/scratch_folder.h"
#include "platform/file.h"

namespace velmora::test {
namespace {

TEST(FilePosixTest, PackageNamesPassUnchanged) {
  EXPECT_EQ(platform::PackageNameToUtf8("data/\xC4\xE3.dat"), "data/\xC4\xE3.dat");
  EXPECT_EQ(platform::PackageNameToUtf8("a\\b"), "a\\b");
}

TEST(FilePosixTest, CurrentDirectoryIsNotLimitedInLength) {
  ScratchFolder folder;
  std::filesystem::path deep = folder.Path();
  for (int i = 0; i < 8; ++i) deep /= std::string(60, static_cast<char>('a' + i));
  std::filesystem::create_directories(deep);
  const std::filesystem::path saved = std::filesystem::current_path();
  std::filesystem::current_path(deep);
  const std::optional<std::string> current = platform::CurrentDirectory();
  std::filesystem::current_path(saved);
  ASSERT_TRUE(current);
  EXPECT_EQ(*current, deep.string());
}

TEST(FilePosixTest, DanglingSymlinkIsAnEntryButNoFile) {
  ScratchFolder folder;
  const std::filesystem::path link = folder.Path() / "link";
  std::filesystem::create_symlink(folder.Path() / "nowhere", link);
  EXPECT_TRUE(platform::PathExists(link.string()));
  EXPECT_EQ(platform::File::Open(link.string(), platform::File::Mode::kRead), nullptr);
}

TEST(FilePosixTest, FullDeviceFailsOnFlushAndClose) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  auto file = platform::File::Open("/dev/full", platform::File::Mode::kWrite);
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->Write("x", 1));  // buffered
  EXPECT_FALSE(file->Flush());
  EXPECT_EQ(file->LastError(), platform::SystemError::FromErrno(ENOSPC));
  EXPECT_EQ(platform::SystemErrorText(file->LastError()), "No space left on device");
  EXPECT_FALSE(file->Close());
}

TEST(FilePosixTest, ADirectoryIsRefusedWithItsReason) {
  ScratchFolder folder;
  platform::SystemError error;
  EXPECT_EQ(platform::File::Open(folder.Path().string(), platform::File::Mode::kRead, &error),
            nullptr);
  EXPECT_EQ(error, platform::SystemError::FromErrno(EISDIR));
}

}  // namespace
}  // namespace velmora::test
