// What reaches the disk, and in which order: the settings file is replaced
// whole or not at all wherever a run is cut off, the files written before
// it are on the disk first, targets that are links lead nowhere outside the
// game folder, and each failing system call of the file layer is reported.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "applier_fixture.h"
#include "patch/package_file.h"
#include "patch/package2_writer.h"
#include "patch/signature.h"
#include "support/full_filesystem_posix.h"
#include "support/system_call_faults_posix.h"

namespace velmora::test {
namespace {

constexpr const char* kSettings = "var/kiv/update.ini";
const std::string kOldSettings = "[Setting]\nVersion=1.2.5\n; written by the 1.2.5 installer\n";
const std::string kNewSettings = "[Setting]\nVersion=1.2.6\n";

// The settings section as the publishing tools write it: a MODI that makes
// the file shorter, one chunk from the first changed byte (as `diff`), or
// the whole file as an ADDF (as `create`).
void AddSettings(PackageWriter& writer, bool modify) {
  if (modify) {
    const std::size_t from = kNewSettings.find("6");
    writer.Modify(kSettings, static_cast<std::uint32_t>(kNewSettings.size()),
                  {{static_cast<std::int32_t>(from), Bytes(kNewSettings.substr(from))}});
  } else {
    writer.Add(kSettings, Bytes(kNewSettings));
  }
}

class DiskApplierTest : public ApplierTest {
 protected:
  void PutOldGame() {
    std::filesystem::remove_all(Game());
    std::filesystem::create_directory(Game());
    PutGameFile("m.dat", "0123456789");
    PutGameFile(kSettings, kOldSettings);
    std::filesystem::create_directory(Game() / "data");
  }
  ByteVector Package(bool modifySettings) const {
    PackageWriter writer(kVersion);
    writer.Modify("m.dat", 6, {{2, Bytes("XY")}}).Add("data/new/x.dat", Bytes("new file"));
    AddSettings(writer, modifySettings);
    return writer.Build();
  }
  // The same change as a format-2 package: a delta, a whole new file and
  // the settings file.
  static ByteVector Package2() {
    const ByteVector old = Bytes("0123456789");
    const ByteVector changed = Bytes("01XY45");
    return Package2Writer(kVersion)
        .Delta("m.dat", old, changed, LiteralScript(changed))
        .File("data/new/x.dat", Bytes("new file"))
        .Delta(kSettings, Bytes(kOldSettings), Bytes(kNewSettings),
               LiteralScript(Bytes(kNewSettings)))
        .Build();
  }
  // The game as the package leaves it.
  void ExpectNewGame() {
    EXPECT_EQ(GameFile("m.dat"), "01XY45");
    EXPECT_EQ(GameFile("data/new/x.dat"), "new file");
    EXPECT_EQ(GameFile(kSettings), kNewSettings);
  }
  std::string Path(const std::string& relative) const { return GameDir() + relative; }

  // Where event is first and last among events; -1 when it is not.
  static long First(const std::vector<std::string>& events, const std::string& event) {
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i] == event) return static_cast<long>(i);
    }
    return -1;
  }
  static long Last(const std::vector<std::string>& events, const std::string& event) {
    for (std::size_t i = events.size(); i > 0; --i) {
      if (events[i - 1] == event) return static_cast<long>(i - 1);
    }
    return -1;
  }
};

// A run killed at any system call leaves the old settings file or the
// whole new one, and the files the new one vouches for are complete
// whenever it is there; a run after the old one finishes the update.
TEST_F(DiskApplierTest, ARunCutOffAnywhereLeavesTheOldOrTheWholeNewSettings) {
  const struct {
    const char* label;
    ByteVector package;
  } packages[] = {
      {"format 1, MODI", Package(true)},
      {"format 1, ADDF", Package(false)},
      {"format 2", Package2()},
  };
  for (const auto& [label, package] : packages) {
    SCOPED_TRACE(label);
    PutPackage(package);
    long calls = 0;
    {
      PutOldGame();
      SystemCallFaults counting;
      ASSERT_TRUE(Apply());
      calls = counting.Count();
      ExpectNewGame();
    }
    for (long cut = 0; cut <= calls; ++cut) {
      SCOPED_TRACE("cut off at call " + std::to_string(cut));
      PutOldGame();
      {
        SystemCallFaults faults;
        faults.DieAtCall(cut);
        Apply();
      }
      const std::string settings = GameFile(kSettings);
      if (settings == kNewSettings) {
        ExpectNewGame();
        continue;
      }
      ASSERT_EQ(settings, kOldSettings);
      ClearMessages();
      EXPECT_TRUE(Apply());
      ExpectNewGame();
      EXPECT_FALSE(std::filesystem::exists(Game() / "var/kiv/update.ini.vlmr-new"));
    }
  }
}

// The new settings file keeps the old one's permissions, and a read-only
// one is replaced all the same (and stays writable, as any target).
TEST_F(DiskApplierTest, TheNewSettingsFileKeepsTheOldOnesPermissions) {
  for (const bool modify : {true, false}) {
    for (const mode_t mode : {0640, 0444}) {
      SCOPED_TRACE(std::string(modify ? "MODI " : "ADDF ") + std::to_string(mode));
      PutOldGame();
      ASSERT_EQ(chmod((Game() / kSettings).c_str(), mode), 0);
      ASSERT_TRUE(ApplyPackage(Package(modify)));
      ExpectNewGame();
      struct stat status {};
      ASSERT_EQ(stat((Game() / kSettings).c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 07777, mode == 0444 ? 0644u : 0640u);
    }
  }
}

// Every file written before the settings section, and each folder that got
// a new entry, is on the disk before the new settings file takes the old
// one's place, then its folder is: at once, by a flush of the whole file
// system, or, where that fails, file by file. Without the settings file
// nothing is flushed.
TEST_F(DiskApplierTest, FilesAreOnTheDiskBeforeTheVersionThatVouchesForThem) {
  for (const bool fileByFile : {false, true}) {
    for (const bool modify : {true, false}) {
      SCOPED_TRACE(std::string(modify ? "MODI" : "ADDF") + (fileByFile ? ", file by file" : ""));
      PutOldGame();
      SystemCallFaults faults;
      if (fileByFile) faults.Fail(Call::kSyncfs, ENOSYS, 100);
      ASSERT_TRUE(ApplyPackage(Package(modify)));
      ExpectNewGame();
      const std::vector<std::string> events = faults.Events();
      const std::string temporary = Path("var/kiv/update.ini.vlmr-new");
      const long rename = First(events, "rename " + temporary + " " + Path(kSettings));
      ASSERT_GE(rename, 0);
      std::vector<std::string> before;
      if (fileByFile) {
        for (const char* path :
             {"m.dat", "data/new/x.dat", "data", "data/new", "var/kiv/update.ini.vlmr-new"}) {
          before.push_back("fsync " + Path(path));
        }
      } else {
        // Once for the file system, through the first file written there;
        // the new settings file's bytes are in that flush too.
        before.push_back("syncfs " + Path("m.dat"));
      }
      for (const std::string& event : before) {
        SCOPED_TRACE(event);
        const long at = First(events, event);
        EXPECT_GE(at, 0);
        EXPECT_LT(at, rename);
      }
      EXPECT_GT(Last(events, "fsync " + Path("var/kiv")), rename);
    }
  }
  PutOldGame();
  SystemCallFaults faults;
  ASSERT_TRUE(ApplyPackage(PackageWriter(kVersion)
                               .Modify("m.dat", 6, {{2, Bytes("XY")}})
                               .Add("a.dat", Bytes("a"))
                               .Build()));
  for (const std::string& event : faults.Events()) {
    EXPECT_FALSE(event.starts_with("fsync") || event.starts_with("syncfs")) << event;
  }
}

// A target whose last component is a link out of the game folder is
// refused with the open message of its section, and the file outside keeps
// every byte; a link that stays inside is written through, and stays a
// link.
TEST_F(DiskApplierTest, LinksOutOfTheGameFolderAreRefused) {
  const std::filesystem::path outside = Root() / "outside.dat";
  const std::string tail = "]失败!\n请确认更新时游戏不在运行。";
  struct Case {
    const char* name;
    bool modify;
    const char* destination;  // of the link, relative to the scratch folder
  } cases[] = {
      {"m.dat", true, "outside.dat"},
      {"m.dat", false, "outside.dat"},
      {kSettings, true, "outside.dat"},
      {kSettings, false, "outside.dat"},
      {"new.dat", false, "missing-outside.dat"},
      {kSettings, false, "missing-outside.dat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.modify ? " (MODI)" : " (ADDF)") + " -> " + c.destination);
    PutOldGame();
    ClearMessages();
    WriteBytes(outside, "outside, not to be touched");
    std::filesystem::remove(Game() / c.name);
    std::filesystem::create_symlink(Root() / c.destination, Game() / c.name);
    PackageWriter writer(kVersion);
    if (c.modify) {
      writer.Modify(c.name, 4, {{0, Bytes("data")}});
    } else {
      writer.Add(c.name, Bytes("content"));
    }
    EXPECT_FALSE(ApplyPackage(writer.Build()));
    EXPECT_EQ(Messages(), ErrorBoxes({(c.modify ? "打开要更新的文件[" : "增添文件[") + GameDir() +
                                      c.name + tail}));
    EXPECT_EQ(ReadBytes(outside), "outside, not to be touched");
    EXPECT_FALSE(std::filesystem::exists(Root() / "missing-outside.dat"));
    EXPECT_TRUE(std::filesystem::is_symlink(Game() / c.name));
  }

  // Inside: an absolute link to a game file and a relative one to the
  // settings file kept in another folder of the game.
  PutOldGame();
  ClearMessages();
  std::filesystem::create_directory(Game() / "real");
  PutGameFile("real/m.dat", "0123456789");
  std::filesystem::remove(Game() / "m.dat");
  std::filesystem::create_symlink(Game() / "real/m.dat", Game() / "m.dat");
  std::filesystem::create_symlink(Game() / "real/added.dat", Game() / "added.dat");
  PutGameFile("real/update.ini", kOldSettings);
  std::filesystem::remove(Game() / kSettings);
  std::filesystem::create_symlink("../../real/update.ini", Game() / kSettings);
  PackageWriter writer(kVersion);
  writer.Modify("m.dat", 6, {{2, Bytes("XY")}}).Add("added.dat", Bytes("added"));
  AddSettings(writer, true);
  EXPECT_TRUE(ApplyPackage(writer.Build()));
  EXPECT_EQ(Messages(), ErrorBoxes({}));
  EXPECT_EQ(GameFile("real/m.dat"), "01XY45");
  EXPECT_EQ(GameFile("real/added.dat"), "added");
  EXPECT_EQ(GameFile("real/update.ini"), kNewSettings);
  for (const char* link : {"m.dat", "added.dat", kSettings}) {
    EXPECT_TRUE(std::filesystem::is_symlink(Game() / link)) << link;
  }
}

// Each failing system call of the write path stops the section with the
// write message and the system's reason; a call interrupted by a signal is
// made again.
TEST_F(DiskApplierTest, EachFailingSystemCallIsReported) {
  const std::string tail = "]失败!\n请确认磁盘空间足够且游戏不在运行。";
  struct Case {
    const char* what;
    Call call;
    int code;
    bool modify;        // a MODI on m.dat, else an ADDF of a.dat
    std::int32_t skip;  // where the MODI writes
  } cases[] = {
      {"a move beyond the end", Call::kLseek, EFBIG, true, 100},
      {"the length of a MODI", Call::kFtruncate, EIO, true, 2},
      {"a gathered write", Call::kPwrite, ENOSPC, true, 2},
      {"the close of a MODI", Call::kClose, EIO, true, 2},
      {"the write of an ADDF", Call::kPwrite, ENOSPC, false, 0},
      {"the close of an ADDF", Call::kClose, EIO, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PutOldGame();
    ClearMessages();
    PackageWriter writer(kVersion);
    const std::string target = c.modify ? "m.dat" : "a.dat";
    if (c.modify) {
      writer.Modify(target, 10, {{c.skip, Bytes("XY")}});
    } else {
      writer.Add(target, Bytes("content"));
    }
    PutPackage(writer.Build());
    SystemCallFaults faults;
    faults.Fail(c.call, c.code, 1, target);
    // A full disk is told with the room the rest of the package needs,
    // where it needs any: m.dat keeps its length, a.dat is new.
    PackageError expected{PackageErrorKind::kWriteFailed, kName, Path(target),
                          platform::SystemError::FromErrno(c.code)};
    if (c.code == ENOSPC && !c.modify) {
      expected.kind = PackageErrorKind::kNoRoom;
      expected.needed = 7;
    }
    EXPECT_EQ(ApplyPackageFile(Target(), Unkeyed(), nullptr), expected);
  }

  // A file that cannot be flushed to the disk stops the package before the
  // version is recorded.
  PutOldGame();
  PutPackage(Package(true));
  {
    SystemCallFaults faults;
    faults.Fail(Call::kSyncfs, EIO, 100);
    faults.Fail(Call::kFsync, EIO, 1, "x.dat");
    const PackageError expected{PackageErrorKind::kWriteFailed, kName, Path("data/new/x.dat"),
                                platform::SystemError::FromErrno(EIO)};
    EXPECT_EQ(ApplyPackageFile(Target(), Unkeyed(), nullptr), expected);
  }
  EXPECT_EQ(GameFile(kSettings), kOldSettings);

  for (const Call call :
       {Call::kOpen, Call::kPread, Call::kPwrite, Call::kFtruncate, Call::kFsync}) {
    SCOPED_TRACE(static_cast<int>(call));
    PutOldGame();
    SystemCallFaults faults;
    faults.Fail(call, EINTR, 3);
    EXPECT_EQ(ApplyPackageFile(Target(), Unkeyed(), nullptr), std::nullopt);
    ExpectNewGame();
  }
}

// A disk that fills up in the middle of a package, without a small file
// system of its own: the section whose write fails is reported with the
// room the rest of the package needs and the system's reason, the sections
// before it stay applied and those after it are not touched.
TEST_F(DiskApplierTest, AFullDiskStopsTheWalkAndKeepsEarlierSections) {
  PutGameFile("before.dat", "0123456789");
  PutGameFile("after.dat", "old");
  PutPackage(PackageWriter(kVersion)
                 .Add("before.dat", Bytes("1"))
                 .Add("full.dat", ByteVector(10000, 'x'))
                 .Add("after.dat", Bytes("2"))
                 .Build());
  SystemCallFaults faults;
  faults.Fail(Call::kPwrite, ENOSPC, 1000, "full.dat");
  EXPECT_FALSE(Apply());
  EXPECT_EQ(Messages(), ErrorBoxes({"磁盘空间不足! 安装patch1.2.6.vlmr需要10 KB的可用空间。"}));
  EXPECT_EQ(GameFile("before.dat"), "1");
  EXPECT_EQ(GameFile("after.dat"), "old");
  // full.dat whole; after.dat takes no more room than it has.
  PackageError expected{PackageErrorKind::kNoRoom, kName, Path("full.dat"),
                        platform::SystemError::FromErrno(ENOSPC)};
  expected.needed = 10000;
  EXPECT_EQ(ApplyPackageFile(Target(), Unkeyed(), nullptr), expected);
}

// The bytes applied are the bytes whose signature was checked: a package
// file swapped for an unsigned one while it is read changes nothing.
TEST_F(DiskApplierTest, TheBytesAppliedAreTheBytesVerified) {
  std::array<std::uint8_t, signature::kSeedSize> seed;
  seed.fill(7);
  const SecretKey publisher = SecretKey::FromSeed(seed);
  PutOldGame();
  PutPackage(SignPackage(Package(true), publisher));
  WriteBytes(Root() / "unsigned.vlmr",
             PackageWriter(kVersion).Add("m.dat", Bytes("unsigned payload")).Build());
  static std::filesystem::path s_swapFrom, s_swapTo;
  s_swapFrom = Root() / "unsigned.vlmr";
  s_swapTo = Packages() / kName;
  SystemCallFaults faults;
  faults.WhileReading(PackageDir() + kName, [] { std::filesystem::rename(s_swapFrom, s_swapTo); });
  CPatchPackage package(Target(), Sink(), KeyedBy(PublisherKeys({publisher.Public()})));
  EXPECT_TRUE(package.Apply());
  EXPECT_FALSE(std::filesystem::exists(s_swapFrom)) << "the file was not swapped";
  ExpectNewGame();
}

// Every system call of an apply, of either format, goes through the
// system-call table: with each of them failing, nothing in the game folder
// changes.
TEST_F(DiskApplierTest, EveryCallOfBothFormatsGoesThroughTheTable) {
  const struct {
    const char* label;
    ByteVector package;
  } packages[] = {{"format 1", Package(true)}, {"format 2", Package2()}};
  for (const auto& [label, package] : packages) {
    SCOPED_TRACE(label);
    PutOldGame();
    PutPackage(package);
    {
      SystemCallFaults counting;
      ASSERT_TRUE(Apply());
      ExpectNewGame();
      EXPECT_GT(counting.Count(), 40) << "calls made beside the table";
      RecordProperty(std::string(label) + " calls", std::to_string(counting.Count()));
    }
    PutOldGame();
    const TreeSnapshot before = Snapshot(Game());
    SystemCallFaults faults;
    faults.DieAtCall(0);
    EXPECT_FALSE(Apply());
    EXPECT_EQ(Snapshot(Game()), before);
  }
}

// Format 2 builds every file beside its target and puts all their bytes on
// the disk in one flush; then the others are renamed and their folders
// flushed; only then is the settings file renamed, and its folder flushed.
TEST_F(DiskApplierTest, FormatTwoPutsEverythingElseOnTheDiskBeforeTheVersion) {
  for (const bool fileByFile : {false, true}) {
    SCOPED_TRACE(fileByFile ? "file by file" : "the file system at once");
    PutOldGame();
    SystemCallFaults faults;
    if (fileByFile) faults.Fail(Call::kSyncfs, ENOSYS, 100);
    ASSERT_TRUE(ApplyPackage(Package2()));
    ExpectNewGame();
    const std::vector<std::string> events = faults.Events();
    const auto renamed = [&](const std::string& name) {
      return First(events, "rename " + Path(name) + ".vlmr-new " + Path(name));
    };
    const long m = renamed("m.dat");
    const long x = renamed("data/new/x.dat");
    const long settings = renamed(kSettings);
    ASSERT_GE(m, 0);
    ASSERT_GE(x, 0);
    ASSERT_GT(settings, std::max(m, x));
    std::vector<std::pair<std::string, long>> built;  // event, before which
    if (fileByFile) {
      for (const char* name : {"m.dat", "data/new/x.dat", kSettings}) {
        built.push_back({"fsync " + Path(name) + ".vlmr-new", std::min(m, x)});
      }
      for (const char* folder : {"", "data", "data/new"}) {
        built.push_back({"fsync " + Path(folder), settings});
        EXPECT_GT(Last(events, "fsync " + Path(folder)), std::max(m, x)) << folder;
      }
    } else {
      built.push_back({"syncfs " + Path("m.dat.vlmr-new"), std::min(m, x)});
      bool barrier = false;
      for (long i = std::max(m, x) + 1; i < settings; ++i) {
        barrier = barrier || events[static_cast<std::size_t>(i)].starts_with("syncfs ");
      }
      EXPECT_TRUE(barrier) << "no flush between the other renames and the settings file's";
    }
    for (const auto& [event, before] : built) {
      SCOPED_TRACE(event);
      const long at = First(events, event);
      EXPECT_GE(at, 0);
      EXPECT_LT(at, before);
    }
    EXPECT_GT(Last(events, "fsync " + Path("var/kiv")), settings);
  }
}

// The waits for the disk do not grow with the files: a format-2 package of
// hundreds of files makes as few flushes as one of three.
TEST_F(DiskApplierTest, FormatTwoFlushesInBatchesWhateverTheNumberOfFiles) {
  PutOldGame();
  Package2Writer writer(kVersion);
  for (int i = 0; i < 300; ++i) {
    writer.File("data/many/" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".dat",
                Bytes("file " + std::to_string(i)));
  }
  writer.Delta(kSettings, Bytes(kOldSettings), Bytes(kNewSettings),
               LiteralScript(Bytes(kNewSettings)));
  PutPackage(writer.Build());
  SystemCallFaults faults;
  ASSERT_TRUE(Apply());
  EXPECT_EQ(GameFile("data/many/3/f10.dat"), "file 10");
  EXPECT_EQ(GameFile(kSettings), kNewSettings);
  long flushes = 0;
  for (const std::string& event : faults.Events()) {
    if (event.starts_with("fsync ") || event.starts_with("syncfs ")) ++flushes;
  }
  EXPECT_LE(flushes, 4);
}

// A folder that cannot be put on the disk stops the package with the
// write message of that folder: before the version when it is one of the
// others, after it (which is then on the disk as far as the system can
// tell) when it is the settings file's.
TEST_F(DiskApplierTest, AFolderThatCannotBeFlushedIsReported) {
  const struct {
    const char* label;
    ByteVector package;
    const char* folder;
    bool versionRecorded;
  } cases[] = {
      {"format 2, a folder of the others", Package2(), "data/new", false},
      {"format 2, the settings file's folder", Package2(), "var/kiv", true},
      {"format 1, the settings file's folder", Package(true), "var/kiv", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PutOldGame();
    PutPackage(c.package);
    SystemCallFaults faults;
    faults.Fail(Call::kSyncfs, ENOSYS, 100);
    faults.Fail(Call::kFsync, EIO, 1, c.folder);
    const PackageError expected{PackageErrorKind::kWriteFailed, kName, Path(c.folder),
                                platform::SystemError::FromErrno(EIO)};
    EXPECT_EQ(ApplyPackageFile(Target(), Unkeyed(), nullptr), expected);
    EXPECT_EQ(GameFile(kSettings), c.versionRecorded ? kNewSettings : kOldSettings);
  }
}

// A file replaced whole keeps the mode of the one it replaces (and its
// owner, where the updater may set it); a new file gets the usual mode.
TEST_F(DiskApplierTest, AReplacedFileKeepsItsModeAndOwner) {
  PutOldGame();
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown((Game() / "m.dat").c_str(), 1234, 2345), 0);
  }
  ASSERT_EQ(chmod((Game() / "m.dat").c_str(), 04755), 0);
  ASSERT_EQ(chmod((Game() / kSettings).c_str(), 0600), 0);
  ASSERT_TRUE(ApplyPackage(Package2()));
  ExpectNewGame();
  struct stat status {};
  ASSERT_EQ(stat((Game() / "m.dat").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 04755u);
  if (root) {
    EXPECT_EQ(status.st_uid, 1234u);
    EXPECT_EQ(status.st_gid, 2345u);
  }
  ASSERT_EQ(stat((Game() / kSettings).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  const mode_t mask = umask(0);
  umask(mask);
  ASSERT_EQ(stat((Game() / "data/new/x.dat").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0666u & ~mask);
}

// One rule for links in both formats, for every part of a path: a link is
// followed only to a place below the game folder. A folder of the game that
// leads outside is refused like a target that cannot be opened, nothing is
// made outside, and the files there keep every byte.
TEST_F(DiskApplierTest, ALinkOnTheWayOutOfTheGameFolderIsRefusedInBothFormats) {
  const std::filesystem::path outside = Root() / "outside";
  const std::string old = "0123456789";
  const auto added = [](const std::string& name) {
    return "增添文件[" + name + "]失败!\n请确认更新时游戏不在运行。";
  };
  const auto opened = [](const std::string& name) {
    return "打开要更新的文件[" + name + "]失败!\n请确认更新时游戏不在运行。";
  };
  const struct {
    const char* label;
    ByteVector package;
    std::string name;
    bool modify;
  } cases[] = {
      {"format 1, ADDF", PackageWriter(kVersion).Add("data/new/x.dat", Bytes("x")).Build(),
       "data/new/x.dat", false},
      {"format 1, MODI",
       PackageWriter(kVersion).Modify("data/m.dat", 4, {{0, Bytes("data")}}).Build(), "data/m.dat",
       true},
      {"format 2, FILE", Package2Writer(kVersion).File("data/new/x.dat", Bytes("x")).Build(),
       "data/new/x.dat", false},
      {"format 2, DLTA",
       Package2Writer(kVersion)
           .Delta("data/m.dat", Bytes(old), Bytes("data"), LiteralScript(Bytes("data")))
           .Build(),
       "data/m.dat", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PutOldGame();
    ClearMessages();
    std::filesystem::remove_all(outside);
    std::filesystem::create_directory(outside);
    WriteBytes(outside / "m.dat", old);
    std::filesystem::remove_all(Game() / "data");
    std::filesystem::create_directory_symlink(outside, Game() / "data");
    const TreeSnapshot before = Snapshot(outside);
    EXPECT_FALSE(ApplyPackage(c.package));
    EXPECT_EQ(Messages(),
              ErrorBoxes({c.modify ? opened(GameDir() + c.name) : added(GameDir() + c.name)}));
    EXPECT_EQ(Snapshot(outside), before);
  }

  // A link inside, in the middle and as the last part: followed, and the
  // file it leads to is the one replaced; the links stay links.
  PutOldGame();
  ClearMessages();
  std::filesystem::remove_all(Game() / "data");
  std::filesystem::create_directories(Game() / "real/data");
  std::filesystem::create_directory_symlink("real/data", Game() / "data");
  PutGameFile("real/m.dat", old);
  std::filesystem::remove(Game() / "m.dat");
  std::filesystem::create_symlink(Game() / "real/m.dat", Game() / "m.dat");
  ASSERT_TRUE(ApplyPackage(Package2()));
  EXPECT_EQ(Messages(), ErrorBoxes({}));
  EXPECT_EQ(GameFile("real/m.dat"), "01XY45");
  EXPECT_EQ(GameFile("real/data/new/x.dat"), "new file");
  EXPECT_TRUE(std::filesystem::is_symlink(Game() / "m.dat"));
  EXPECT_TRUE(std::filesystem::is_symlink(Game() / "data"));
}

// A refusal leaves the game folder as it was: the folders the run made for
// new files go with the temporary files. Something that stands where a
// temporary file goes and that the run may not remove (a folder) is named;
// a game file that merely ends in the temporary suffix is no one's
// temporary file and stays.
TEST_F(DiskApplierTest, ARefusalLeavesNothingOfTheRunBehind) {
  const std::string mine = "a game file of that name";
  const auto prepare = [&] {
    PutOldGame();
    ClearMessages();
    PutGameFile("keep.dat.vlmr-new", mine);
  };
  const Hash2 wrong = HashBytes(Bytes("other"));
  const ByteVector newFolders = Package2Writer(kVersion)
                                    .File("data/new/deep/x.dat", Bytes("new file"))
                                    .FileRaw("data/other/y.dat", 1, wrong, Bytes("y"))
                                    .Build();
  {
    SCOPED_TRACE("a whole file that does not match its hash");
    prepare();
    const TreeSnapshot before = Snapshot(Game());
    EXPECT_FALSE(ApplyPackage(newFolders));
    EXPECT_EQ(Messages(), ErrorBoxes({std::string(kName) + "含有不合法的数据节!"}));
    EXPECT_EQ(Snapshot(Game()), before);
  }
  {
    SCOPED_TRACE("a full disk");
    prepare();
    const TreeSnapshot before = Snapshot(Game());
    PutPackage(Package2Writer(kVersion)
                   .File("data/new/deep/x.dat", Bytes("new file"))
                   .File("data/other/y.dat", Bytes("y"))
                   .Build());
    SystemCallFaults faults;
    faults.Fail(Call::kPwrite, ENOSPC, 1000, "y.dat.vlmr-new");
    EXPECT_FALSE(Apply());
    EXPECT_EQ(Snapshot(Game()), before);
  }
  {
    SCOPED_TRACE("a folder where a temporary file goes");
    prepare();
    std::filesystem::create_directory(Game() / "m.dat.vlmr-new");
    const TreeSnapshot before = Snapshot(Game());
    const ByteVector changed = Bytes("01XY45");
    EXPECT_FALSE(
        ApplyPackage(Package2Writer(kVersion)
                         .File("data/new/x.dat", Bytes("new file"))
                         .Delta("m.dat", Bytes("0123456789"), changed, LiteralScript(changed))
                         .Build()));
    EXPECT_EQ(Messages(), ErrorBoxes({"增添文件[" + Path("m.dat.vlmr-new") +
                                      "]失败!\n请确认更新时游戏不在运行。"}));
    EXPECT_EQ(Snapshot(Game()), before);
  }
  prepare();
  ASSERT_TRUE(ApplyPackage(Package2()));
  ExpectNewGame();
  EXPECT_EQ(GameFile("keep.dat.vlmr-new"), mine);
}

// A large body is decoded once: the check keeps it in a temporary file of
// the applier's own in the package's folder, unlinked as soon as it is
// made, which the build reads. The folder holds only the package after a
// success, a refusal and a failure alike. Where that file cannot be made,
// the body is decoded again, and a package rewritten between the two
// passes is still never put in place.
TEST_F(DiskApplierTest, ALargeBodyIsKeptInAnUnlinkedFileOfItsOwn) {
  // Random bytes, so that the body is larger than what is kept in memory.
  std::mt19937 random(3);
  ByteVector big(std::size_t{17} << 20);
  for (auto& byte : big) byte = static_cast<std::uint8_t>(random());
  const ByteVector old = Bytes("0123456789");
  const ByteVector changed = Bytes("01XY45");
  // A fast level: the body is what matters, not its size.
  Package2Options fast;
  fast.level = 1;
  const auto package = [&](std::string_view last, const ByteVector& expected) {
    return Package2Writer(kVersion, fast)
        .File("data/big.dat", big)
        .Delta("m.dat", expected, changed, LiteralScript(changed))
        .File("data/b.dat", Bytes(last))
        .Build();
  };
  const auto onlyThePackage = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Packages())) {
      names.push_back(entry.path().filename().string());
    }
    return names == std::vector<std::string>{kName};
  };
  // The body's file: made, and unlinked at once.
  const ByteVector first = package("1", old);
  const auto keptInAFile = [](const SystemCallFaults& faults) {
    std::size_t made = 0;
    std::size_t unlinked = 0;
    for (const std::string& event : faults.Events()) {
      if (event.find(".velmora-body-") == std::string::npos) continue;
      made += event.starts_with("open ") ? 1 : 0;
      unlinked += event.starts_with("unlink ") && made == 1 ? 1 : 0;
    }
    return made == 1 && unlinked == 1;
  };
  {
    SCOPED_TRACE("applied");
    PutOldGame();
    PutPackage(first);
    SystemCallFaults faults;
    ASSERT_TRUE(Apply());
    EXPECT_TRUE(keptInAFile(faults));
    EXPECT_TRUE(Bytes(ReadBytes(Game() / "data/big.dat")) == big);
    EXPECT_EQ(GameFile("m.dat"), "01XY45");
    EXPECT_EQ(GameFile("data/b.dat"), "1");
    EXPECT_TRUE(onlyThePackage());
  }
  {
    SCOPED_TRACE("refused: the installed file is not the old version");
    PutOldGame();
    const TreeSnapshot before = Snapshot(Game());
    PutPackage(package("1", Bytes("another old")));
    SystemCallFaults faults;
    EXPECT_FALSE(Apply());
    EXPECT_TRUE(keptInAFile(faults));
    EXPECT_EQ(Snapshot(Game()), before);
    EXPECT_TRUE(onlyThePackage());
  }
  {
    SCOPED_TRACE("refused: the body damaged at its end, found by the check");
    PutOldGame();
    const TreeSnapshot before = Snapshot(Game());
    ByteVector damaged = first;
    damaged.back() ^= 0x55;
    PutPackage(damaged);
    SystemCallFaults faults;
    const std::optional<PackageError> error =
        ApplyPackageFile(Target(), ApplyOptions(PublisherKeys(), 0, {}), nullptr);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, PackageErrorKind::kZstdFailed);
    EXPECT_TRUE(keptInAFile(faults));
    EXPECT_EQ(Snapshot(Game()), before);
    EXPECT_TRUE(onlyThePackage());
  }
  {
    SCOPED_TRACE("failed: a full disk while the last file is built");
    PutOldGame();
    const TreeSnapshot before = Snapshot(Game());
    PutPackage(first);
    SystemCallFaults faults;
    faults.Fail(Call::kPwrite, ENOSPC, 1000, "b.dat.vlmr-new");
    EXPECT_FALSE(Apply());
    EXPECT_TRUE(keptInAFile(faults));
    EXPECT_EQ(Snapshot(Game()), before);
    EXPECT_TRUE(onlyThePackage());
  }
  {
    SCOPED_TRACE("failed: a full disk while the body is kept");
    PutOldGame();
    PutPackage(first);
    SystemCallFaults faults;
    faults.Fail(Call::kPwrite, ENOSPC, 1000, ".tmp");
    // Decoded again instead.
    ASSERT_TRUE(Apply());
    EXPECT_EQ(GameFile("data/b.dat"), "1");
    EXPECT_TRUE(onlyThePackage());
  }
  {
    SCOPED_TRACE("no file for the body, and the package rewritten after the check");
    PutOldGame();
    const TreeSnapshot before = Snapshot(Game());
    const ByteVector second = package("2", old);
    ASSERT_EQ(first.size(), second.size());
    PutPackage(first);
    SystemCallFaults faults;
    faults.Fail(Call::kOpen, EACCES, 1, ".tmp");
    bool swapped = false;
    const ApplyOptions options(PublisherKeys(), 0, [&](std::uint64_t done, std::uint64_t total) {
      if (swapped || done < total / 2) return;
      std::ofstream out(Packages() / kName, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(second.data()),
                static_cast<std::streamsize>(second.size()));
      swapped = true;
    });
    const std::optional<PackageError> error = ApplyPackageFile(Target(), options, nullptr);
    EXPECT_TRUE(swapped);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, PackageErrorKind::kInvalidSection);
    EXPECT_EQ(Snapshot(Game()), before);
    EXPECT_TRUE(onlyThePackage());
  }
}

// The kept body takes room on the disk: where the new files need that
// room, it is given up and the body decoded again, so that a package that
// fits without it still applies.
TEST_F(DiskApplierTest, AKeptBodyGivesWayToTheFilesThatNeedItsRoom) {
  FullFilesystem disk("48m");
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a small file system here";
  std::mt19937 random(4);
  ByteVector big(std::size_t{17} << 20);
  for (auto& byte : big) byte = static_cast<std::uint8_t>(random());
  Package2Options fast;
  fast.level = 1;
  // Package, kept body and new file take 51 MiB; package and file 34 MiB.
  const std::filesystem::path packages = disk.Path() / "packages";
  const std::filesystem::path game = disk.Path() / "game";
  std::filesystem::create_directories(packages);
  std::filesystem::create_directories(game / "data");
  WriteBytes(packages / kName, Package2Writer(kVersion, fast).File("data/big.dat", big).Build());
  SystemCallFaults faults;
  ASSERT_TRUE(CPatchPackage({kName, kVersion, packages.string() + "/", game.string() + "/"}, Sink(),
                            Unkeyed())
                  .Apply());
  EXPECT_TRUE(Bytes(ReadBytes(game / "data/big.dat")) == big);
  bool kept = false;
  for (const std::string& event : faults.Events()) {
    kept =
        kept || (event.starts_with("open ") && event.find(".velmora-body-") != std::string::npos);
  }
  EXPECT_TRUE(kept);
}

}  // namespace
}  // namespace velmora::test
