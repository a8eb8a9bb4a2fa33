// An updater released before a kind of format-2 section or body existed
// meets packages that hold that kind: each must be refused whole, with the
// updater's message for a package it cannot read, and the game folder must
// stay exactly as it was, although an ordinary change comes first in the
// package. The packages are made by this build's velmora-patch from small
// fixtures; the old updater is the velmora-patch named by
// VELMORA_OLD_UPDATER (scripts/test-old-updater builds it from the release
// before these kinds). Not a CTest test: it needs that program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "applier_fixture.h"
#include "elf_fixture.h"
#include "support/tool_run_posix.h"
#include "zip_fixture.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

// Numbers that climb by small steps, as tables of offsets do: xz's
// contexts of aligned words make such a body clearly smaller than zstd's.
ByteVector ClimbingWords(std::size_t count, std::uint32_t seed) {
  ByteVector bytes;
  std::uint32_t x = seed;
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    x = x * 1103515245u + 12345u;
    value += (x >> 24) % 16;
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * b)));
  }
  return bytes;
}

// One kind the old updater does not know: the file (or files) that make
// the current tool write it, in both versions, what `inspect` shows of a
// package that holds it, and the old updater's message after the
// package's name (a section it cannot read, or a header that is no
// package it knows).
struct NewKind {
  const char* what;
  std::function<void(const fs::path& oldDir, const fs::path& newDir)> files;
  std::vector<std::string> inspected;
  const char* refusal;
  // More arguments of the diff: a zstd body, so that the refusal is the
  // section's and not the body's.
  std::vector<std::string> diffArgs = {};
};

constexpr const char* kInvalidSection = "含有不合法的数据节!";
constexpr const char* kNotPackage = "不是合法的更新文件!";

const std::vector<NewKind>& NewKinds() {
  static const std::vector<NewKind> kinds = {
      {"an XDLT section with the deflate transform",
       [](const fs::path& oldDir, const fs::path& newDir) {
         const DeflateParameters level6{6, 8, 15, 0};
         WriteBytes(oldDir / "data/pack.zip",
                    Zip({{"a.txt", Lines(3000, 1), level6}, {"b.txt", Lines(900, 0), level6}}));
         WriteBytes(newDir / "data/pack.zip",
                    Zip({{"a.txt", Lines(3000, 2), level6}, {"b.txt", Lines(900, 0), level6}}));
       },
       {"XDLT data/pack.zip ", "deflate"},
       kInvalidSection,
       {}},
      {"an XDLT section with the labels transform",
       [](const fs::path& oldDir, const fs::path& newDir) {
         WriteBytes(oldDir / "data/game", MakeElf({400, {}, 1}));
         WriteBytes(newDir / "data/game", MakeElf({400, {3, 150, 151, 320}, 2}));
       },
       {"XDLT data/game ", "label"},
       kInvalidSection,
       {}},
      {"a DLTA block that is a reference frame",
       [](const fs::path& oldDir, const fs::path& newDir) {
         // Noise, and its 40-byte pieces in another order: a zstd frame
         // against the old bytes says each far copy in fewer bytes than a
         // command does.
         ByteVector noise;
         std::uint32_t x = 11;
         for (int i = 0; i < (1 << 20); ++i) {
           x = x * 1103515245u + 12345u;
           noise.push_back(static_cast<std::uint8_t>(x >> 24));
         }
         ByteVector shuffled;
         const std::size_t pieces = noise.size() / 40;
         for (std::size_t i = 0; i < pieces; ++i) {
           const auto from = noise.begin() + static_cast<std::ptrdiff_t>((i * 7919) % pieces * 40);
           shuffled.insert(shuffled.end(), from, from + 40);
         }
         WriteBytes(oldDir / "data/noise.bin", noise);
         WriteBytes(newDir / "data/noise.bin", shuffled);
       },
       {"DLTA data/noise.bin ", ", framed "},
       kInvalidSection,
       {"--level", "9"}},
      {"an xz body",
       [](const fs::path&, const fs::path& newDir) {
         WriteBytes(newDir / "data/offsets.bin", ClimbingWords(4000, 7));
       },
       {"compression: xz\n"},
       kNotPackage,
       {}},
  };
  return kinds;
}

// Every entry below root with its content (none for a folder) and its
// modification time: what "touches nothing" compares.
std::map<std::string, std::pair<std::string, fs::file_time_type>> Snapshot(const fs::path& root) {
  std::map<std::string, std::pair<std::string, fs::file_time_type>> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string content = entry.is_regular_file() ? ReadBytes(entry.path()) : std::string();
    entries[entry.path().lexically_relative(root).string()] = {content,
                                                               fs::last_write_time(entry.path())};
  }
  return entries;
}

class OldUpdaterRefusal : public ApplierTest {
 protected:
  fs::path Old() const { return Root() / "old"; }
  fs::path New() const { return Root() / "new"; }
  ToolRun Run(const std::string& program, const std::vector<std::string>& args) {
    return RunProgram(program, args, Root());
  }

  // Both trees with an ordinary change that sorts before the new kind's
  // files, and the settings file's version step; the game folder at the
  // old tree.
  void MakeTrees(const NewKind& kind) {
    fs::remove_all(Old());
    fs::remove_all(New());
    for (const fs::path& root : {Old(), New()}) {
      fs::create_directories(root / "data");
      fs::create_directories(root / "var/kiv");
    }
    WriteBytes(Old() / "a.dat", Bytes("the first version of a file the package changes first"));
    WriteBytes(New() / "a.dat", Bytes("the second version of a file the package changes first"));
    WriteBytes(Old() / "var/kiv/update.ini", Bytes("[Setting]\r\nVersion=1.2.5\r\n"));
    WriteBytes(New() / "var/kiv/update.ini", Bytes("[Setting]\r\nVersion=1.2.6\r\n"));
    kind.files(Old(), New());
    fs::remove_all(Game());
    fs::copy(Old(), Game(), fs::copy_options::recursive);
  }
};

TEST_F(OldUpdaterRefusal, RefusesEveryNewKindWholeAndTouchesNothing) {
  const char* old = std::getenv("VELMORA_OLD_UPDATER");
  ASSERT_TRUE(old != nullptr && fs::is_regular_file(old))
      << "VELMORA_OLD_UPDATER names no program: run scripts/test-old-updater";
  const std::string package = (Packages() / kName).string();
  for (const NewKind& kind : NewKinds()) {
    SCOPED_TRACE(kind.what);
    MakeTrees(kind);
    std::vector<std::string> diffArgs = {"diff", Old().string(), New().string(), package,
                                         "--delta"};
    diffArgs.insert(diffArgs.end(), kind.diffArgs.begin(), kind.diffArgs.end());
    const ToolRun diff = Run(VELMORA_PATCH_BINARY, diffArgs);
    ASSERT_EQ(diff.exitCode, 0) << diff.err;
    const ToolRun inspect = Run(VELMORA_PATCH_BINARY, {"inspect", package});
    ASSERT_EQ(inspect.exitCode, 0) << inspect.err;
    for (const std::string& shown : kind.inspected) {
      ASSERT_NE(inspect.out.find(shown), std::string::npos)
          << "the package does not hold " << kind.what << ":\n"
          << inspect.out;
    }
    // The current updater takes it, so the refusal below is the kind's.
    const fs::path check = Root() / "check";
    fs::remove_all(check);
    fs::copy(Game(), check, fs::copy_options::recursive);
    const ToolRun current = Run(VELMORA_PATCH_BINARY, {"apply", package, check.string()});
    EXPECT_EQ(current.exitCode, 0) << current.err;

    const auto before = Snapshot(Game());
    const ToolRun refused = Run(old, {"apply", package, GameDir()});
    EXPECT_EQ(refused.exitCode, 1) << refused.out << refused.err;
    EXPECT_EQ(refused.err, std::string(kName) + kind.refusal + "\n");
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(Snapshot(Game()) == before) << "the old updater changed the game folder";
    std::cout << "refused, nothing touched: " << kind.what << "\n";
  }
}

}  // namespace
}  // namespace velmora::test
