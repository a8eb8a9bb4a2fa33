// The publisher's loop with the real tool: `diff` two release trees (or
// `create` from entries), `inspect` the package, `apply` it to a copy of the
// old tree and compare with the new one. Also what `diff` refuses, and that
// a refused or failed run leaves no package behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <map>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "install/packed_version.h"
#include "patch/format1/reader.h"
#include "patch/package_writer.h"
#include "support/scratch_folder.h"
#include "support/tool_run_posix.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

using test::ToolRun;

// Runs the built tool without a terminal and hands back its exit code and its two output streams
// apart, so a test can tell result lines from errors. The tests that need a terminal call
// RunProgramOnTerminal instead.
ToolRun RunTool(const std::vector<std::string>& args, const test::ScratchFolder& scratch) {
  return test::RunProgram(VELMORA_PATCH_BINARY, args, scratch.Path());
}

// Every regular file below root by relative name, with its content.
std::map<std::string, std::string> Files(const fs::path& root) {
  // The keys use forward slashes and are relative to the root, so the maps of two trees in
  // different places compare directly, and one comparison shows missing, extra and changed files
  // alike.
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    // Folders get no entry of their own, so a stray empty folder does not show in a comparison of
    // two maps.
    if (e.is_regular_file())
      files[e.path().lexically_relative(root).generic_string()] = test::ReadBytes(e.path());
  }
  return files;
}

// The sections `inspect` lists, as "TAG NAME".
std::vector<std::string> InspectedSections(const std::string& out) {
  std::vector<std::string> sections;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // "starts with" test. Lines without one of the two tags are passed over.
    if (line.rfind("MODI ", 0) == 0 || line.rfind("ADDF ", 0) == 0) {
      // Both tags are four letters and a space, so the name starts at index 5 and runs to the next
      // space: "ADDF a.txt 12" becomes "ADDF a.txt". With no further space the whole line is kept.
      // A name with a space in it would be cut short, so the trees here have none.
      sections.push_back(line.substr(0, line.find(' ', 5)));
    }
  }
  return sections;
}

// The standard fixes the sequence of mt19937, so a seed gives the same text on every platform. The
// letters run from 'a' to 't' only, which lets callers write a 'Z' and be sure that the byte has
// changed.
std::string Pseudorandom(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>('a' + random() % 20);
  return s;
}

// Release trees with every kind of change a release has.
void BuildReleaseTrees(const test::ScratchFolder& f) {
  // Pseudorandom text has hardly any repeats to match by chance, and the fixed seed keeps the
  // trees the same from run to run.
  const std::string big = Pseudorandom(300000, 7);
  std::string bigChanged = big;
  // Changes 30 single bytes, at 1000, 10973 and so on up to 290217. The length stays the same, so
  // the section has to carry scattered overwrites and nothing else.
  for (std::size_t at = 1000; at < bigChanged.size(); at += 9973) bigChanged[at] = 'Z';
  f.Write("old/game.exe", big);
  f.Write("new/game.exe", bigChanged);  // scattered changes
  f.Write("old/readme.txt", "version 1.0.0\n");
  f.Write("new/readme.txt", "version 1.0.1\n");  // one byte
  f.Write("old/data/grow.dat", "short");
  // The old content is a prefix of the new one, so this case is purely growth past the old end.
  f.Write("new/data/grow.dat", "short and then much longer");
  f.Write("old/data/shrink.dat", "a long text that gets cut");
  // The 11 bytes kept are the start of the old 25, so nothing but the file's length has to change.
  f.Write("new/data/shrink.dat", "a long text");
  f.Write("old/data/empty.dat", "content");
  // A file that becomes empty still exists in the new release: it has to come out as a
  // modification, not be taken for a removed file.
  f.Write("new/data/empty.dat", "");
  f.Write("old/data/same.dat", "unchanged");
  // Has the same bytes in both trees, so it must get no section, yet still be there after the
  // update.
  f.Write("new/data/same.dat", "unchanged");
  f.Write("old/data/removed.dat", "gone in the new release");
  f.Write("new/data/added.dat", "new in an existing folder");
  // The folders maps and town are new, but data exists in the old tree. A file under a new
  // top-level folder would be refused, as the DiffRefuses cases show.
  f.Write("new/data/maps/town/harbour.map", "new in new nested folders");
  f.Write("new/top.txt", "new in the game folder itself");
  // An added file without content still needs a section, or the updated tree would lack it.
  f.Write("new/data/blank.dat", "");
  // The settings file changes in two separate lines. The cut-off test relies on this when it
  // checks that both changes travel in one record.
  f.Write("old/var/kiv/update.ini", "[Setting]\nVersion=1.0.0\nChannel=beta\n");
  f.Write("new/var/kiv/update.ini", "[Setting]\nVersion=1.0.1\nChannel=live\n");
  f.Write("old/world/zone.dat", "zone 1");  // sorts after var/
  f.Write("new/world/zone.dat", "zone 2");
}

// The parameter is the compression option handed to diff, so the whole round trip runs once for
// each.
class DiffRoundTrip : public ::testing::TestWithParam<const char*> {};

TEST_P(DiffRoundTrip, ApplyingTheDiffToTheOldTreeGivesTheNewTree) {
  test::ScratchFolder f;
  BuildReleaseTrees(f);
  // The version is part of the file name here, and apply is run below without --expect.
  const fs::path package = f.Path() / "patch1.0.1.vlmr";
  const ToolRun diff = RunTool({"diff", (f.Path() / "old").string(), (f.Path() / "new").string(),
                                package.string(), "--version", "1.0.1", GetParam()},
                               f);
  // Stops the test here on failure, since every later step needs the package.
  ASSERT_EQ(diff.exitCode, 0) << diff.err;
  // A file missing from the new tree does not fail the run, but the publisher is told of it on
  // standard error, because the package cannot remove it.
  EXPECT_NE(diff.err.find("data/removed.dat"), std::string::npos) << diff.err;

  const ToolRun inspect = RunTool({"inspect", package.string()}, f);
  ASSERT_EQ(inspect.exitCode, 0) << inspect.err;
  EXPECT_NE(inspect.out.find("1.0.1"), std::string::npos) << inspect.out;
  // The comparison covers the order too: sections go by name, except that var/kiv/update.ini comes
  // after world/zone.dat. Neither data/same.dat nor data/removed.dat has a section.
  const std::vector<std::string> expected = {"ADDF data/added.dat",
                                             "ADDF data/blank.dat",
                                             "MODI data/empty.dat",
                                             "MODI data/grow.dat",
                                             "ADDF data/maps/town/harbour.map",
                                             "MODI data/shrink.dat",
                                             "MODI game.exe",
                                             "MODI readme.txt",
                                             "ADDF top.txt",
                                             "MODI world/zone.dat",
                                             "MODI var/kiv/update.ini"};
  EXPECT_EQ(InspectedSections(inspect.out), expected) << inspect.out;

  // The update runs on a copy, so the old tree stays as it was built.
  fs::copy(f.Path() / "old", f.Path() / "game", fs::copy_options::recursive);
  const ToolRun apply = RunTool({"apply", package.string(), (f.Path() / "game").string()}, f);
  ASSERT_EQ(apply.exitCode, 0) << apply.err;

  // Comparing whole trees also catches a file that apply should not have touched or left behind.
  std::map<std::string, std::string> wanted = Files(f.Path() / "new");
  wanted["data/removed.dat"] = "gone in the new release";  // a package cannot delete
  EXPECT_EQ(Files(f.Path() / "game"), wanted);
}

INSTANTIATE_TEST_SUITE_P(Compression, DiffRoundTrip, ::testing::Values("--bzip2", "--lzo"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           // Skips the two dashes, which are not allowed in a test name: "--bzip2"
                           // becomes "bzip2".
                           return std::string(info.param + 2);
                         });

// An update cut off after any section leaves the old version recorded, so
// the next run applies the whole package again and ends at the new tree.
TEST(Diff, AnUpdateCutOffAnywhereIsAppliedInFullByTheNextRun) {
  test::ScratchFolder f;
  BuildReleaseTrees(f);
  const fs::path package = f.Path() / "patch1.0.1.vlmr";
  ASSERT_EQ(RunTool({"diff", (f.Path() / "old").string(), (f.Path() / "new").string(),
                     package.string(), "--version", "1.0.1"},
                    f)
                .exitCode,
            0);
  PackageBody body;
  // A result that converts to true reports a failure, hence ASSERT_FALSE. On success body holds
  // the package's sections, which the walk below reads and the loop cuts.
  ASSERT_FALSE(LoadPackage(package.string(), "patch1.0.1.vlmr", std::nullopt, &body,
                           ApplyOptions(PublisherKeys(), 0, {}), nullptr));
  // Holds the offset where each section begins, so the bytes before starts[n] are exactly the
  // first n sections, none of them cut in the middle.
  std::vector<std::size_t> starts;
  SectionView section;
  // Each section gives the offset of the next one. The walk ends at the first call that does not
  // find a section.
  for (std::size_t offset = 0;
       ReadSection(body.bytes.get(), body.size, offset, &section) == SectionStatus::kSection;
       offset = section.next) {
    starts.push_back(offset);
  }
  // After the walk, section still describes the last one read. It has to be the settings file,
  // because the loop below relies on every cut leaving it out.
  ASSERT_EQ(section.name, "var/kiv/update.ini");
  // Its changes reach the file in one write: a single chunk record.
  ASSERT_GE(section.dataLength, 8u);
  // A record is a four-byte skip, a four-byte length and then that many bytes, so a record whose
  // length plus 8 equals the section's data fills it alone. The changed bytes lie at offsets 22 to
  // 35 of the settings file: a record of just those 14 would make 22 bytes of data. With two
  // records, a break between them could leave the new version beside the old channel.
  EXPECT_EQ(package::ReadLe32(section.data + 4) + 8u, section.dataLength);

  std::map<std::string, std::string> wanted = Files(f.Path() / "new");
  wanted["data/removed.dat"] = "gone in the new release";
  // Runs from a package with no sections at cut 0 to one that lacks only the settings file, so
  // each boundary between sections is tried.
  for (std::size_t cut = 0; cut < starts.size(); ++cut) {
    SCOPED_TRACE(cut);
    // Each round starts from a fresh copy of the old tree, so nothing applied in an earlier round
    // can hide a failure.
    const fs::path game = f.Path() / ("game" + std::to_string(cut));
    fs::copy(f.Path() / "old", game, fs::copy_options::recursive);
    // The shortened package keeps the full one's file name, with the version in it, so it needs a
    // folder of its own. Each round writes it anew.
    const fs::path partial = f.Path() / "cut" / "patch1.0.1.vlmr";
    fs::create_directories(partial.parent_path());
    // Wraps the first sections, byte for byte, in a new package of the same version. As the cut
    // falls between sections, the result is well formed and apply accepts it, leaving the tree as
    // an update stopped at that point would.
    ASSERT_TRUE(PackageWriter(PackedVersion::FromParts(1, 0, 1))
                    .Raw(std::span<const std::uint8_t>(body.bytes.get(), starts[cut]))
                    .WriteFile(partial.string()));
    ASSERT_EQ(RunTool({"apply", partial.string(), game.string()}, f).exitCode, 0);
    // The settings file still has its old content, so the game counts as not yet updated and the
    // full package is due again.
    EXPECT_EQ(test::ReadBytes(game / "var/kiv/update.ini"),
              "[Setting]\nVersion=1.0.0\nChannel=beta\n");
    // The sections before the cut are now applied a second time, to files that are already new.
    // This works only if modifying or adding a file twice gives the same result as doing it once.
    ASSERT_EQ(RunTool({"apply", package.string(), game.string()}, f).exitCode, 0);
    EXPECT_EQ(Files(game), wanted);
  }
}

TEST(Diff, IdenticalTreesGiveAnEmptyPackageThatChangesNothing) {
  test::ScratchFolder f;
  f.Write("old/a.dat", "same");
  f.Write("new/a.dat", "same");
  // This name has no version in it, and apply is given the version through --expect below.
  const fs::path package = f.Path() / "p.vlmr";
  const ToolRun diff = RunTool({"diff", (f.Path() / "old").string(), (f.Path() / "new").string(),
                                package.string(), "--version", "2.3.4"},
                               f);
  ASSERT_EQ(diff.exitCode, 0);
  // The summary goes to standard output and counts the identical file, which tells the publisher
  // why the package is empty.
  EXPECT_NE(diff.out.find(": 0 sections, 1 identical file left out, "), std::string::npos)
      << diff.out;
  const ToolRun inspect = RunTool({"inspect", package.string()}, f);
  EXPECT_EQ(inspect.exitCode, 0) << inspect.err;
  // A package without sections is still a valid one: inspect reads it and simply lists nothing.
  EXPECT_TRUE(InspectedSections(inspect.out).empty()) << inspect.out;
  fs::copy(f.Path() / "old", f.Path() / "game", fs::copy_options::recursive);
  EXPECT_EQ(
      RunTool({"apply", package.string(), (f.Path() / "game").string(), "--expect", "2.3.4"}, f)
          .exitCode,
      0);
  EXPECT_EQ(Files(f.Path() / "game"), Files(f.Path() / "old"));
}

// On a terminal, once a diff or create has taken longer than the delay,
// reading the trees and compressing show their progress on standard error;
// the result lines stay on standard output.
TEST(Diff, ShowsItsProgressOnATerminal) {
  test::ScratchFolder f;
  f.Write("old/a.dat", std::string(300000, 'a'));
  f.Write("new/a.dat", std::string(300000, 'b'));
  f.Write("new/b.dat", "b");
  f.Write("a.dat", "a");
  f.Write("old/var/kiv/update.ini", "[Setting]\nVersion=1.0.0\n");
  f.Write("new/var/kiv/update.ini", "[Setting]\nVersion=1.0.1\n");
  const std::string old = (f.Path() / "old").string();
  const std::string now = (f.Path() / "new").string();
  const ToolRun diff = test::RunProgramOnTerminal(
      VELMORA_PATCH_BINARY,
      {"diff", old, now, (f.Path() / "d.vlmr").string(), "--version", "1.0.1", "--any-name"}, "0");
  EXPECT_EQ(diff.exitCode, 0);
  EXPECT_NE(diff.err.find("velmora-patch: comparing the trees 100%"), std::string::npos)
      << diff.err;
  // The leading \r redraws the line in place, and a newline arrives from a terminal as \r\n, so
  // this matches the finished line and not a passing state.
  EXPECT_NE(diff.err.find("\rvelmora-patch: compressing 100%\r\n"), std::string::npos) << diff.err;
  // A delta package shows its matching, the long part of it.
  const ToolRun delta = test::RunProgramOnTerminal(
      VELMORA_PATCH_BINARY,
      {"diff", old, now, (f.Path() / "m.vlmr").string(), "--delta", "--any-name"}, "0");
  EXPECT_EQ(delta.exitCode, 0) << delta.err;
  EXPECT_NE(delta.err.find("velmora-patch: matching 100%"), std::string::npos) << delta.err;
  EXPECT_NE(delta.err.find("velmora-patch: comparing the trees 100%"), std::string::npos)
      << delta.err;
  // A large file has a line for each phase, with its name: the reading, the
  // sort (in seconds: it cannot say how far it is), the matching and the
  // frames tried against the old bytes (in seconds too).
  std::string large(9 << 20, '\0');
  // Fills the 9 MiB with a fixed pattern that varies along the file, so the run is repeatable and
  // the matching has more to do than with one repeated byte.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * i) >> 11);
  f.Write("old/big.dat", large);
  // Inserting 18 bytes near the start shifts all that follows. Compared at equal offsets the files
  // now differ widely, so the old content has to be found again 18 bytes further on.
  large.insert(4096, "a new run of bytes");
  f.Write("new/big.dat", large);
  const ToolRun phases = test::RunProgramOnTerminal(
      VELMORA_PATCH_BINARY,
      {"diff", old, now, (f.Path() / "n.vlmr").string(), "--version", "1.0.1", "--delta"}, "0");
  EXPECT_EQ(phases.exitCode, 0) << phases.err;
  // Phases with a known amount of work are checked at 100%. The timed ones are checked only at
  // their first "0 s", since how long they take depends on the machine.
  for (const char* line :
       {"\rvelmora-patch: reading big.dat 100%\r\n", "\rvelmora-patch: sorting big.dat 0 s",
        "\rvelmora-patch: matching big.dat 100%\r\n", "\rvelmora-patch: checking big.dat 0 s",
        "\rvelmora-patch: framing big.dat 0 s", "\rvelmora-patch: compressing 100%\r\n"}) {
    EXPECT_NE(phases.err.find(line), std::string::npos) << line << " in " << phases.err;
  }
  const ToolRun create =
      test::RunProgramOnTerminal(VELMORA_PATCH_BINARY,
                                 {"create", (f.Path() / "c.vlmr").string(), "--any-name", "add",
                                  "a.dat=" + (f.Path() / "a.dat").string(), "add",
                                  "var/kiv/update.ini=" + now + "/var/kiv/update.ini"},
                                 "0");
  EXPECT_EQ(create.exitCode, 0);
  // An exact comparison: create has no trees to compare, so compressing is the only phase it
  // shows, and nothing else may reach standard error.
  EXPECT_EQ(create.err, "\rvelmora-patch: compressing 100%\r\n");
  // Not on a terminal, nothing of it.
  const ToolRun plain = RunTool({"diff", old, now, (f.Path() / "patch1.0.1.vlmr").string()}, f);
  EXPECT_EQ(plain.exitCode, 0);
  EXPECT_EQ(plain.err, "");
}

// One pair of trees that diff must refuse. The text in what also becomes the test's name, so it
// may hold only letters, digits and underscores.
struct RefusedCase {
  const char* what;
  // Adds the offending files to the base trees. It is a plain function pointer, so the lambdas in
  // the table cannot capture anything.
  void (*build)(const test::ScratchFolder&);
  const char* named;  // the file the error names
};

// GoogleTest finds this by argument lookup and prints the case's name instead of its raw bytes. It
// has to stay in the namespace of the type.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.what; }

class DiffRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(DiffRefuses, NamesTheFileAndWritesNoPackage) {
  const RefusedCase& c = GetParam();
  test::ScratchFolder f;
  // The base trees alone make a valid diff with one changed file, so a refusal can come only from
  // what build adds.
  f.Write("old/data/a.dat", "a");
  f.Write("new/data/a.dat", "b");
  c.build(f);
  // The package gets a folder to itself, so the emptiness check below also catches a temporary
  // file under whatever name. The folder must exist beforehand, or diff would refuse for that
  // reason instead.
  const fs::path package = f.Path() / "out" / "p.vlmr";
  fs::create_directories(package.parent_path());
  const ToolRun run = RunTool({"diff", (f.Path() / "old").string(), (f.Path() / "new").string(),
                               package.string(), "--version", "1.0.1"},
                              f);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find(c.named), std::string::npos) << run.err;
  EXPECT_TRUE(fs::is_empty(package.parent_path())) << "a package or temporary file was left";
}

INSTANTIATE_TEST_SUITE_P(
    Table, DiffRefuses,
    ::testing::Values(
        RefusedCase{"new_top_level_folder",
                    [](const test::ScratchFolder& f) { f.Write("new/newtop/deeper/b.dat", "b"); },
                    "newtop/deeper/b.dat"},
        RefusedCase{"top_level_name_is_a_file_in_old",
                    [](const test::ScratchFolder& f) {
                      // The top-level name exists in the old tree, but as a file, so it cannot
                      // serve as the folder for the new one.
                      f.Write("old/music", "a file");
                      f.Write("new/music/x.ogg", "x");
                    },
                    "music/x.ogg"},
        RefusedCase{"deeper_folder_is_a_file_in_old",
                    [](const test::ScratchFolder& f) {
                      // Here the top-level folder is fine and the obstacle lies one level down: a
                      // folder cannot be made where the old release has a file.
                      f.Write("old/data/maps", "a file");
                      f.Write("new/data/maps/town.map", "t");
                    },
                    "data/maps/town.map"},
        RefusedCase{"file_becomes_folder",
                    [](const test::ScratchFolder& f) {
                      // The old file would have to go before the folder could take its place, and
                      // a package cannot delete. The expected text is a prefix of the new path, so
                      // an error naming either path passes.
                      f.Write("old/data/x", "a file");
                      f.Write("new/data/x/y", "now a folder");
                    },
                    "data/x"},
        RefusedCase{"folder_becomes_file",
                    [](const test::ScratchFolder& f) {
                      // The reverse case: the old folder and the file in it would stay in the game
                      // and block the new file.
                      f.Write("old/data/dir/y", "y");
                      f.Write("new/data/dir", "now a file");
                    },
                    "data/dir"},
        RefusedCase{"windows_device_name",
                    [](const test::ScratchFolder& f) { f.Write("new/data/Aux.txt", "to a port"); },
                    "data/Aux.txt"},
        RefusedCase{"symbolic_link",
                    [](const test::ScratchFolder& f) {
                      // The target is relative to the link's own folder and exists, so the link is
                      // refused for being a link, not for leading nowhere.
                      fs::create_symlink("a.dat", f.Path() / "new" / "data" / "link.dat");
                    },
                    "data/link.dat"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.what); });

// The folder the package goes to is tried before anything is read: one
// that is missing, or a file in its place, stops diff (either format) and
// create at once with the system's reason, leaving nothing behind; so does
// a folder (or a link to one) where the package is to be. A tree that
// cannot be listed says why too.
TEST(Diff, RefusesAnOutputFolderItCannotWriteToBeforeAnyWork) {
  test::ScratchFolder f;
  f.Write("old/data/a.dat", "a");
  f.Write("new/data/a.dat", "b");
  f.Write("new/var/kiv/update.ini", "[Setting]\nVersion=1.0.1\n");
  f.Write("afile", "a file where a folder should be");
  // The file inside keeps the folder from being empty, and lets the test show at the end that its
  // content was not touched.
  f.Write("out/patch1.0.1.vlmr/kept", "in a folder named as the package");
  fs::create_symlink("out/patch1.0.1.vlmr", f.Path() / "patch1.0.1.vlmr");
  const std::string old = (f.Path() / "old").string();
  const std::string now = (f.Path() / "new").string();
  // Gives the output path in the named folder together with the full message expected for it. The
  // reason is the system's own error text.
  const auto next = [&](const std::string& folder, const std::string& reason) {
    const std::string out = (f.Path() / folder / "patch1.0.1.vlmr").string();
    return std::pair(out, "cannot write the package next to '" + out + "': " + reason);
  };
  const auto folder = [&](const fs::path& path) {
    const std::string out = path.string();
    return std::pair(out, "cannot write the package to '" + out + "': it is a folder");
  };
  // Four bad places for the output times three commands make 12 runs, each of which must fail with
  // the same message for its place.
  for (const auto& [out, refusal] : std::vector<std::pair<std::string, std::string>>{
           next("nowhere", "No such file or directory"), next("afile", "Not a directory"),
           folder(f.Path() / "out" / "patch1.0.1.vlmr"), folder(f.Path() / "patch1.0.1.vlmr")}) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"diff", old, now, out},
             {"diff", old, now, out, "--delta"},
             {"create", out, "add", "var/kiv/update.ini=" + now + "/var/kiv/update.ini"}}) {
      SCOPED_TRACE(args[0] + " " + args.back() + " into " + out);
      const ToolRun run = RunTool(args, f);
      EXPECT_EQ(run.exitCode, 1);
      // Compares all of standard error, so a second message or a warning from later work would
      // fail the test too.
      EXPECT_EQ(run.err, "velmora-patch: " + refusal + "\n");
      EXPECT_EQ(run.out, "");
    }
  }
  // The missing folder must not be created on the way to the refusal.
  EXPECT_FALSE(fs::exists(f.Path() / "nowhere"));
  EXPECT_EQ(test::ReadBytes(f.Path() / "afile"), "a file where a folder should be");
  EXPECT_EQ(test::ReadBytes(f.Path() / "out/patch1.0.1.vlmr/kept"),
            "in a folder named as the package");
  // Exactly the one file from the setup is left, so no temporary file was put into the folder
  // either.
  EXPECT_EQ(std::distance(fs::directory_iterator(f.Path() / "out/patch1.0.1.vlmr"),
                          fs::directory_iterator()),
            1);
  // Looks at the link itself without following it, which shows that it was not replaced by a
  // package.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(f.Path() / "patch1.0.1.vlmr")));
  const std::string missing = (f.Path() / "missing").string();
  // The output folder is usable this time, so the run gets as far as listing the old tree and
  // fails there.
  const ToolRun unlisted = RunTool({"diff", missing, now, (f.Path() / "p.vlmr").string()}, f);
  EXPECT_EQ(unlisted.exitCode, 1);
  EXPECT_EQ(unlisted.err,
            "velmora-patch: cannot list '" + missing + "': No such file or directory\n");
}

TEST(Diff, KeepsAnExistingOutputWhenItFails) {
  test::ScratchFolder f;
  f.Write("old/data/a.dat", "a");
  // A new top-level folder is used here simply as a sure way to make diff fail.
  f.Write("new/newtop/a.dat", "a");
  const fs::path package = f.Write("p.vlmr", "the previous package");
  EXPECT_EQ(RunTool({"diff", (f.Path() / "old").string(), (f.Path() / "new").string(),
                     package.string(), "--version", "1.0.1"},
                    f)
                .exitCode,
            1);
  // The earlier package survives a failed run byte for byte, so the output path must not be
  // emptied or replaced before the new package is complete.
  EXPECT_EQ(test::ReadBytes(package), "the previous package");
}

TEST(Create, TheSettingsFileComesLast) {
  test::ScratchFolder f;
  const fs::path ini = f.Write("src/update.ini", "[Setting]\nVersion=1.4.9\n");
  const fs::path added = f.Write("src/a.txt", "a");
  const fs::path package = f.Path() / "patch1.4.9.vlmr";
  // The settings file is given first and in different letter case, so it can end up last only if
  // it is moved there by a comparison that ignores case.
  const ToolRun create = RunTool({"create", package.string(), "--version", "1.4.9", "add",
                                  "VAR/kiv/Update.ini=" + ini.string(), "add",
                                  "a.txt=" + added.string(), "add", "b.txt=" + added.string()},
                                 f);
  ASSERT_EQ(create.exitCode, 0) << create.err;
  const ToolRun inspect = RunTool({"inspect", package.string()}, f);
  // The other entries keep the order they were given in, and the settings file keeps the spelling
  // from the command line.
  EXPECT_EQ(InspectedSections(inspect.out),
            (std::vector<std::string>{"ADDF a.txt", "ADDF b.txt", "ADDF VAR/kiv/Update.ini"}))
      << inspect.out;
}

// The settings file's section goes last under whatever spelling reaches it.
TEST(Create, TheSettingsFileComesLastUnderEverySpelling) {
  test::ScratchFolder f;
  const fs::path ini = f.Write("src/update.ini", "[Setting]\nVersion=1.4.9\n");
  const fs::path added = f.Write("src/a.txt", "a");
  const fs::path package = f.Path() / "patch1.4.9.vlmr";
  // These spellings differ in "." components, doubled or backward slashes and a trailing dot,
  // which Windows drops when it opens a file.
  for (const std::string name :
       {"./var/kiv/update.ini", "var/kiv/./update.ini", "var//kiv/update.ini",
        "var/kiv/update.ini.", "var\\kiv\\update.ini"}) {
    SCOPED_TRACE(name);
    const ToolRun create = RunTool({"create", package.string(), "--version", "1.4.9", "add",
                                    name + "=" + ini.string(), "add", "a.txt=" + added.string()},
                                   f);
    ASSERT_EQ(create.exitCode, 0) << create.err;
    const ToolRun inspect = RunTool({"inspect", package.string()}, f);
    // The name is stored as it was typed: the spelling is seen through only to choose the
    // section's place.
    EXPECT_EQ(InspectedSections(inspect.out),
              (std::vector<std::string>{"ADDF a.txt", "ADDF " + name}))
        << inspect.out;
    // Each round must produce its own package, so one left from the round before cannot be
    // inspected by mistake.
    fs::remove(package);
  }
}

TEST(Create, EntriesInOrderRoundTrip) {
  test::ScratchFolder f;
  const fs::path oldFile = f.Write("src/old.bin", Pseudorandom(5000, 1));
  std::string changed = test::ReadBytes(oldFile);
  // The source text has no 'Z', so this byte surely changes. Together with the cut from 5000 to
  // 4000 bytes, one section has to both overwrite and shorten.
  changed[17] = 'Z';
  changed.resize(4000);
  const fs::path newFile = f.Write("src/new.bin", changed);
  const fs::path added = f.Write("src/added.txt", "added content");
  f.Write("game/data/file.bin", test::ReadBytes(oldFile));
  const fs::path package = f.Path() / "patch1.4.9.vlmr";
  // A modify entry takes the old and the new file, split by a comma, while add takes one file. The
  // compression level is also passed through here.
  const ToolRun create =
      RunTool({"create", package.string(), "--version", "1.4.9", "--lzo", "--level", "9", "modify",
               "data/file.bin=" + oldFile.string() + "," + newFile.string(), "add",
               "data/sub/added.txt=" + added.string()},
              f);
  ASSERT_EQ(create.exitCode, 0) << create.err;
  const ToolRun inspect = RunTool({"inspect", package.string()}, f);
  EXPECT_EQ(InspectedSections(inspect.out),
            (std::vector<std::string>{"MODI data/file.bin", "ADDF data/sub/added.txt"}))
      << inspect.out;
  ASSERT_EQ(RunTool({"apply", package.string(), (f.Path() / "game").string()}, f).exitCode, 0);
  EXPECT_EQ(test::ReadBytes(f.Path() / "game/data/file.bin"), changed);
  // The folder data/sub is not in the game beforehand, so apply has to create it.
  EXPECT_EQ(test::ReadBytes(f.Path() / "game/data/sub/added.txt"), "added content");
}

// The publisher's name check is the applier's rule plus its own: each
// refusal says why, and no package is written.
TEST(PublishNames, CreateRefusesANameWithItsReason) {
  // Both kinds of slash count as separators. In "data\..\..\a" the first ".." only gets back to
  // the game folder and the second one leaves it.
  const struct {
    const char* name;
    const char* reason;
  } cases[] = {
      {"/a", "an absolute name"},
      {"\\a", "an absolute name"},
      {"C:a", "a drive or device prefix (':') in the name"},
      {"data/a:stream", "a drive or device prefix (':') in the name"},
      {"../a", "a '..' component that would leave the game folder"},
      {"data\\..\\..\\a", "a '..' component that would leave the game folder"},
      {"data/", "a name that ends in a separator"},
      {"data/nul.txt",
       "'nul.txt' is a Windows device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9), which reaches a "
       "device instead of a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchFolder f;
    f.Write("a.txt", "a");
    const ToolRun run = RunTool({"create", (f.Path() / "out.vlmr").string(), "--version", "1.2.3",
                                 "add", std::string(c.name) + "=" + (f.Path() / "a.txt").string()},
                                f);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    // The message quotes the whole name as given, while the reason for a device name quotes only
    // the component at fault: 'data/nul.txt' is refused because of 'nul.txt'.
    EXPECT_EQ(run.err, "velmora-patch: create: '" + std::string(c.name) + "': " + c.reason + "\n");
    EXPECT_FALSE(fs::exists(f.Path() / "out.vlmr"));
  }
}

struct UsageCase {
  const char* what;
  std::vector<std::string> args;
  // In the table, 2 goes with a command line that is wrong in itself, such as an unknown option,
  // and 1 with a well-formed one whose files or names are refused.
  int exitCode;
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.what; }

class PublishUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(PublishUsage, RefusesBeforeWritingAnything) {
  const UsageCase& c = GetParam();
  test::ScratchFolder f;
  f.Write("a.txt", "a");
  f.Write("old/x", "x");
  f.Write("new/x", "y");
  std::vector<std::string> args;
  for (const std::string& a : c.args) {
    // Paths in the table are relative to the test's folder.
    args.push_back(a.find("@") == 0 ? (f.Path() / a.substr(1)).string() : a);
  }
  const ToolRun run = RunTool(args, f);
  EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
  // Whatever the exit code, a refused command must not leave a package at the output path.
  EXPECT_FALSE(fs::exists(f.Path() / "out.vlmr"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, PublishUsage,
    ::testing::Values(
        UsageCase{"create_without_version", {"create", "@out.vlmr", "add", "a=@a.txt"}, 2},
        UsageCase{"create_bad_version",
                  {"create", "@out.vlmr", "--version", "1.2", "add", "a=@a.txt"},
                  2},
        UsageCase{"create_build_out_of_range",
                  {"create", "@out.vlmr", "--version", "1.2.70000", "add", "a=@a.txt"},
                  2},
        UsageCase{
            "create_both_compressions",
            {"create", "@out.vlmr", "--version", "1.2.3", "--lzo", "--bzip2", "add", "a=@a.txt"},
            2},
        UsageCase{
            "create_bad_level", {"create", "@out.vlmr", "--version", "1.2.3", "--level", "0"}, 2},
        UsageCase{"create_unknown_entry",
                  {"create", "@out.vlmr", "--version", "1.2.3", "delete", "a"},
                  2},
        UsageCase{"create_modify_without_new",
                  {"create", "@out.vlmr", "--version", "1.2.3", "modify", "a=@a.txt"},
                  2},
        UsageCase{"create_missing_file",
                  {"create", "@out.vlmr", "--version", "1.2.3", "add", "a=@none.txt"},
                  1},
        UsageCase{"create_name_leaving_the_game_folder",
                  {"create", "@out.vlmr", "--version", "1.2.3", "add", "../a=@a.txt"},
                  1},
        UsageCase{"create_absolute_name",
                  {"create", "@out.vlmr", "--version", "1.2.3", "add", "/a=@a.txt"},
                  1},
        UsageCase{"create_device_name",
                  {"create", "@out.vlmr", "--version", "1.2.3", "add", "data/COM1.dat=@a.txt"},
                  1},
        UsageCase{"diff_missing_out", {"diff", "@old", "@new", "--version", "1.0.1"}, 2},
        UsageCase{"diff_old_dir_missing",
                  {"diff", "@none", "@new", "@out.vlmr", "--version", "1.0.1"},
                  1},
        UsageCase{"diff_unknown_option",
                  {"diff", "@old", "@new", "@out.vlmr", "--version", "1.0.1", "--fast"},
                  2}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace velmora
