// POSIX specifics of the file layer.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "support/full_filesystem_posix.h"
#include "support/system_call_faults_posix.h"
#include "support/scratch_folder.h"
#include "platform/file.h"

namespace velmora::test {
namespace {

// Checks the parts of the file layer that depend on POSIX: names taken as plain bytes, which kinds
// of entry open as files, and how the reason in errno reaches the caller. Failures are produced in
// two ways, by a small file system that is really full and by replacing single system calls. The
// second way reaches errors that a working disk does not give. Where an operation on an open file
// is to fail, the file is opened first and the fault set afterwards, because opening makes system
// calls of its own.
TEST(FilePosixTest, PackageNamesPassUnchanged) {
  // C4 E3 is not valid UTF-8; the bytes still pass through untouched, since POSIX names are bytes
  // without an encoding.
  EXPECT_EQ(platform::PackageNameToUtf8("data/\xC4\xE3.dat"), "data/\xC4\xE3.dat");
  EXPECT_EQ(platform::PackageNameToUtf8("a\\b"), "a\\b");
}

TEST(FilePosixTest, CurrentDirectoryIsNotLimitedInLength) {
  ScratchFolder folder;
  std::filesystem::path deep = folder.Path();
  // Eight names of 60 characters with their separators add 488 bytes to the folder's path, while
  // each name stays within the usual limit of 255.
  for (int i = 0; i < 8; ++i) deep /= std::string(60, static_cast<char>('a' + i));
  std::filesystem::create_directories(deep);
  const std::filesystem::path saved = std::filesystem::current_path();
  std::filesystem::current_path(deep);
  const std::optional<std::string> current = platform::CurrentDirectory();
  // The current directory belongs to the whole process. It is put back before the assertion, which
  // would leave the test at once and let later tests run in the deep folder.
  std::filesystem::current_path(saved);
  ASSERT_TRUE(current);
  EXPECT_EQ(*current, deep.string());
}

TEST(FilePosixTest, DanglingSymlinkIsAnEntryButNoFile) {
  ScratchFolder folder;
  const std::filesystem::path link = folder.Path() / "link";
  std::filesystem::create_symlink(folder.Path() / "nowhere", link);
  // The entry is the link itself, so it is not followed here; opening follows it and finds no
  // target.
  EXPECT_TRUE(platform::PathExists(link.string()));
  EXPECT_EQ(platform::File::Open(link.string(), platform::File::Mode::kRead), nullptr);
}

TEST(FilePosixTest, FullDiskFailsOnFlushAndClose) {
  FullFilesystem disk;
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a small file system here";
  disk.Fill();
  const std::string path = (disk.Path() / "new.dat").string();
  {
    auto file = platform::File::Open(path, platform::File::Mode::kWrite);
    // The full disk still takes a new name; what it lacks is room for data.
    ASSERT_TRUE(file);
    // Success here means only that the byte was gathered, not that it is stored.
    EXPECT_TRUE(file->Write("x", 1));  // buffered
    EXPECT_FALSE(file->Flush());
    EXPECT_EQ(file->LastError(), platform::SystemError::FromErrno(ENOSPC));
    EXPECT_EQ(platform::SystemErrorText(file->LastError()), "No space left on device");
    // The failed flush is remembered, so the close fails as well.
    EXPECT_FALSE(file->Close());
  }
  {
    // The read-write stream: gathered writes reach the file at the flush, a
    // large one at once; the length change alone still succeeds.
    auto file = platform::File::Open(path, platform::File::Mode::kReadWrite);
    ASSERT_TRUE(file);
    // Moving past the end takes no disk space; the bytes written at 8192 do.
    EXPECT_TRUE(file->SeekRelative(8192));
    EXPECT_TRUE(file->Write("gathered", 8));
    EXPECT_FALSE(file->Flush());
    EXPECT_FALSE(file->Close());
  }
  {
    auto file = platform::File::Open(path, platform::File::Mode::kReadWrite);
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->SeekRelative(8192));
    const std::vector<char> large(100000, 'L');
    // Too large to be gathered, so the write itself fails, where the 8 bytes above failed only at
    // the flush.
    EXPECT_FALSE(file->Write(large.data(), large.size()));
    EXPECT_FALSE(file->Close());
  }
}

// A FIFO would hold an open for ever; a device or a FIFO is no file.
TEST(FilePosixTest, AMappingThatFailsGivesTheSystemsReason) {
  ScratchFolder folder;
  WriteBytes(folder.Path() / "form.dat", "some bytes");
  platform::SystemCallOverride override;
  // The replacement sets errno as the real call would, since the caller takes the reason from
  // there. The file itself is present and readable, so the mapping is the step that fails.
  override.Calls().mmap = [](void*, size_t, int, int, int, off_t) -> void* {
    errno = ENOMEM;
    return MAP_FAILED;
  };
  platform::SystemError error;
  EXPECT_EQ(platform::MappedFile::Open((folder.Path() / "form.dat").string(), &error), nullptr);
  EXPECT_EQ(error, platform::SystemError::FromErrno(ENOMEM));
}

TEST(FilePosixTest, OnlyRegularFilesOpen) {
  ScratchFolder folder;
  const std::filesystem::path fifo = folder.Path() / "fifo";
  // Nobody holds the other end of this FIFO. If an open ever waited for one, the test would hang
  // rather than fail.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const auto mode : {platform::File::Mode::kRead, platform::File::Mode::kReadWrite,
                          platform::File::Mode::kWrite}) {
    SCOPED_TRACE(static_cast<int>(mode));
    EXPECT_EQ(platform::File::Open(fifo.string(), mode), nullptr);
    // The device exists on Linux but not on every POSIX system.
    if (std::filesystem::exists("/dev/full")) {
      EXPECT_EQ(platform::File::Open("/dev/full", mode), nullptr);
    }
  }
}

// A '\' is part of a name on POSIX; only SystemSeparators makes it a
// separator. A folder "we\ird" beside "we/ird" keeps its own files.
TEST(FilePosixTest, BackslashInAFolderNameStaysPartOfIt) {
  ScratchFolder folder;
  // Both folders exist, so converting the backslash of the whole path would not fail but quietly
  // put "sub" into the wrong one.
  std::filesystem::create_directories(folder.Path() / "we/ird");
  std::filesystem::create_directory(folder.Path() / "we\\ird");
  const std::string odd = (folder.Path() / "we\\ird").string();
  ASSERT_TRUE(platform::CreateOneDirectory(odd + platform::SystemSeparators("\\sub")));
  auto file = platform::File::Open(odd + platform::SystemSeparators("\\sub\\a.dat"),
                                   platform::File::Mode::kWrite);
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->Close());
  EXPECT_TRUE(std::filesystem::exists(folder.Path() / "we\\ird/sub/a.dat"));
  EXPECT_FALSE(std::filesystem::exists(folder.Path() / "we/ird/sub"));
  EXPECT_TRUE(platform::PathExists(odd));
  // Without the conversion the text names a single entry in the scratch folder, backslashes
  // included.
  EXPECT_FALSE(platform::PathExists(odd + "\\sub")) << "no folder \"we\\ird\\sub\"";
  EXPECT_EQ(platform::SystemSeparators("a\\b/c\\"), "a/b/c/");
  EXPECT_EQ(platform::DirectorySeparator(), '/');
}

TEST(FilePosixTest, ADirectoryIsRefusedWithItsReason) {
  ScratchFolder folder;
  platform::SystemError error;
  // POSIX lets a directory be opened for reading, so the refusal and its EISDIR cannot be left to
  // the open call alone.
  EXPECT_EQ(platform::File::Open(folder.Path().string(), platform::File::Mode::kRead, &error),
            nullptr);
  EXPECT_EQ(error, platform::SystemError::FromErrno(EISDIR));
}

// Each system call's failure reaches the caller with the system's reason,
// and a call interrupted by a signal is made again, without a full disk or
// a failing one at hand.
TEST(FilePosixTest, EachFailingSystemCallIsReportedWithItsReason) {
  using platform::File;
  using platform::SystemError;
  ScratchFolder folder;
  const std::string path = (folder.Path() / "f.dat").string();
  // Each row names the call that fails, its error code, and an operation that must run into it.
  // One-byte writes are only gathered, so their rows need a Close or Sync to reach the system; the
  // row of 100000 bytes does not.
  struct Case {
    const char* what;
    Call call;
    int code;
    File::Mode mode;
    bool (*operation)(File&);  // false when it failed, as it must
  } cases[] = {
      {"a write at the close", Call::kPwrite, ENOSPC, File::Mode::kWrite,
       [](File& f) { return f.Write("x", 1) && f.Close(); }},
      {"a large write", Call::kPwrite, EIO, File::Mode::kReadWrite,
       [](File& f) { return f.Write(std::string(100000, 'L').data(), 100000); }},
      {"a move beyond the end", Call::kLseek, EFBIG, File::Mode::kReadWrite,
       [](File& f) { return f.SeekRelative(1000); }},
      {"a length change", Call::kFtruncate, EIO, File::Mode::kReadWrite,
       [](File& f) { return f.SetLength(2); }},
      {"a flush to the disk", Call::kFsync, EIO, File::Mode::kWrite,
       [](File& f) { return f.Write("x", 1) && f.Sync(); }},
      {"the close", Call::kClose, EIO, File::Mode::kReadWrite, [](File& f) { return f.Close(); }},
      {"a read", Call::kPread, EIO, File::Mode::kRead,
       [](File& f) {
         char buffer[4];
         // The file holds ten bytes, so fewer than 4 read means that the read failed.
         return f.Read(buffer, sizeof buffer) == sizeof buffer;
       }},
      {"the length", Call::kFstat, EIO, File::Mode::kRead,
       [](File& f) { return f.Length().has_value(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Earlier rows truncate or change the file, so each starts from the same ten bytes.
    WriteBytes(path, "0123456789");
    auto file = File::Open(path, c.mode);
    ASSERT_TRUE(file);
    // Set after the open, which itself uses kOpen, kFstat and kFcntl, as the loop below shows; the
    // row for the length would otherwise fail too early. Declared after file, it is also destroyed
    // before it.
    SystemCallFaults faults;
    faults.Fail(c.call, c.code);
    EXPECT_FALSE(c.operation(*file));
    EXPECT_EQ(file->LastError(), SystemError::FromErrno(c.code));
  }

  for (const Call call : {Call::kOpen, Call::kFstat, Call::kFcntl}) {
    SCOPED_TRACE(static_cast<int>(call));
    SystemCallFaults faults;
    faults.Fail(call, EACCES);
    SystemError error;
    EXPECT_EQ(File::Open(path, File::Mode::kReadWrite, &error), nullptr);
    EXPECT_EQ(error, SystemError::FromErrno(EACCES));
  }

  // Interrupted calls are made again; the file ends as if nothing happened.
  SystemCallFaults faults;
  // The close is not in this list: on Linux an interrupted close has already released the
  // descriptor, and closing again could hit one that was since reused.
  for (const Call call :
       {Call::kOpen, Call::kPread, Call::kPwrite, Call::kFtruncate, Call::kFsync}) {
    faults.Fail(call, EINTR, 3);
  }
  auto file = File::Open(path, File::Mode::kReadWrite);
  ASSERT_TRUE(file);
  char buffer[2];
  // The rows above leave "0123456789". Reading 2 moves to 2, "AB" replaces the 2 and 3, and
  // cutting to 6 gives "01AB45".
  EXPECT_EQ(file->Read(buffer, sizeof buffer), 2u);
  EXPECT_TRUE(file->Write("AB", 2));
  EXPECT_TRUE(file->SetLength(6));
  EXPECT_TRUE(file->Sync());
  EXPECT_TRUE(file->Close());
  EXPECT_EQ(ReadBytes(path), "01AB45");
}

}  // namespace
}  // namespace velmora::test
