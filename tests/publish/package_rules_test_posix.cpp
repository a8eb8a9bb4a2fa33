// The rules create and diff both hold a package to before writing it: the
// version its settings file records is the one it claims (--version
// defaults to it), the file is named as updaters look for it, and a file
// it adds has the folders it needs on the players' machines.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/scratch_folder.h"
#include "support/tool_run_posix.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

using test::ToolRun;

// The game before (old/) and after (new/) a release of 1.2.6, a readme
// beside the trees, and the test's key pair.
void WriteTrees(const test::ScratchFolder& f, const char* newVersion) {
  // Every case starts from an installed 1.2.5, so newVersion decides what a row is about: 1.2.5 is
  // a release whose version was never raised, 1.2.6 is the next build, and 1.2.7 leaves one out.
  f.Write("old/var/kiv/update.ini", "[Setting]\nVersion=1.2.5\n");
  // An empty newVersion leaves a "Version=" line with nothing after it. The file is then present
  // but gives no version, which is what diff_without_a_version_anywhere needs.
  f.Write("new/var/kiv/update.ini", std::string("[Setting]\nVersion=") + newVersion + "\n");
  // The contents on the two sides must differ, so that diff has a changed data file. They are also
  // the before and after of the modify entries, and they make data a top-level folder that OLD_DIR
  // has.
  f.Write("old/data/a.dat", "old a");
  f.Write("new/data/a.dat", "new a");
  // Outside both trees, so diff does not come across it; create rows use it as the content of
  // files they add.
  f.Write("readme.txt", "read me");
  f.Write("ini/update.ini", std::string("[Setting]\nVersion=") + newVersion + "\n");
}

// One row of the table: a command line and all that is checked after running it. The order of the
// fields matters, as the rows fill them by position.
struct RuleCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold just
  // letters, digits and underscores.
  const char* name;
  const char* newVersion;         // what new/var/kiv/update.ini records
  std::vector<std::string> args;  // "@x": x in the test's folder
  // In the table 0 goes with a written package, even when there is a warning, 1 with a package
  // refused by a rule, and 2 with a command line that lacks a version or names an unknown kind of
  // entry.
  int exitCode;
  std::string err;                // a part of standard error; "" for none at all
  const char* written;            // the package file expected afterwards, or nullptr
  // Rows that leave it out get nullptr, and the header is then not inspected.
  const char* version = nullptr;  // its header's version
};

// The rows run under the suite name Table/PackageRules, so the plain TEST named PackageRules
// further down does not clash with this fixture class.
class PackageRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(PackageRules, ArgumentsGiveStatusMessageAndPackage) {
  const RuleCase& c = GetParam();
  test::ScratchFolder f;
  WriteTrees(f, c.newVersion);
  // Starts empty and receives the table's packages alone, so whatever is in it after the run was
  // written by the run.
  fs::create_directory(f.Path() / "pk");
  // Each "@" starts a path in the test's folder.
  const auto resolved = [&f](std::string text) {
    // Replaces every "@", not just the first: "data/a.dat=@old/data/a.dat,@new/data/a.dat" has
    // two. Each round searches from the front again, so the loop ends only if the folder's own
    // path contains no "@".
    for (std::size_t at; (at = text.find('@')) != std::string::npos;) {
      text.replace(at, 1, f.Path().string() + "/");
    }
    return text;
  };
  std::vector<std::string> args;
  // Options, versions and entry names have no "@" and pass through unchanged.
  for (const std::string& a : c.args) args.push_back(resolved(a));
  const ToolRun run = test::RunProgram(VELMORA_PATCH_BINARY, args, f.Path());
  EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
  // Needs its own branch, because a search for "" succeeds in any text: a row without a message
  // must also fail on an unexpected warning.
  if (c.err.empty()) {
    EXPECT_EQ(run.err, "");
  } else {
    // The expected text goes through the same replacement as the arguments, since messages quote
    // the package's full path, as in '@pk/x.vlmr'.
    EXPECT_NE(run.err.find(resolved(c.err)), std::string::npos) << run.err;
  }
  std::vector<std::string> packages;
  // Lists the whole folder instead of looking for one name, so a leftover or a package under
  // another name fails the row too.
  for (const fs::directory_entry& e : fs::directory_iterator(f.Path() / "pk")) {
    packages.push_back(e.path().filename().string());
  }
  // With written as nullptr the folder must still be empty: a refused package leaves nothing
  // behind. The unspecified order of the listing does not matter, as at most one name is expected.
  EXPECT_EQ(packages, c.written ? std::vector<std::string>{c.written} : std::vector<std::string>{});
  if (c.written && c.version) {
    // Reads the version back from the package with a second run of the tool. The newline at the
    // end of the pattern keeps 1.2.6 from matching a longer number such as 1.2.60.
    const ToolRun inspect = test::RunProgram(
        VELMORA_PATCH_BINARY, {"inspect", (f.Path() / "pk" / c.written).string()}, f.Path());
    EXPECT_NE(inspect.out.find(std::string("version: ") + c.version + "\n"), std::string::npos)
        << inspect.out;
  }
}

// A name that claims another version is refused (patch1.2.9.vlmr for 1.2.6), while x.vlmr, which
// claims none, only brings a warning that --any-name silences. Without --old, create learns which
// top-level folders exist from its other entries: modifying data/a.dat is enough to allow
// data/more/readme.txt, but nothing vouches for extra/. With --old, the old tree decides.
INSTANTIATE_TEST_SUITE_P(
    Table, PackageRules,
    ::testing::Values(
        // The version.
        RuleCase{"diff_takes_the_trees_version",
                 "1.2.6",
                 {"diff", "@old", "@new", "@pk/patch1.2.6.vlmr"},
                 0,
                 "",
                 "patch1.2.6.vlmr",
                 "1.2.6"},
        RuleCase{"diff_forgotten_raise",
                 "1.2.5",
                 {"diff", "@old", "@new", "@pk/patch1.2.6.vlmr", "--version", "1.2.6"},
                 1,
                 "diff: NEW_DIR's var/kiv/update.ini records version 1.2.5, --version says "
                 "1.2.6",
                 nullptr},
        RuleCase{"diff_typo_in_the_tree",
                 "1.2.9",
                 {"diff", "@old", "@new", "@pk/patch1.2.6.vlmr", "--version", "1.2.6", "--delta"},
                 1,
                 "records version 1.2.9, --version says 1.2.6",
                 nullptr},
        RuleCase{"diff_forgotten_raise_without_a_version",
                 "1.2.5",
                 {"diff", "@old", "@new", "@pk/patch1.2.5.vlmr"},
                 1,
                 "diff: the package's version 1.2.5 is the one OLD_DIR records already: no "
                 "updater looks for it",
                 nullptr},
        RuleCase{"diff_skips_a_build",
                 "1.2.7",
                 {"diff", "@old", "@new", "@pk/patch1.2.7.vlmr"},
                 0,
                 "warning: diff: the package is version 1.2.7, OLD_DIR 1.2.5: an updater there "
                 "looks for patch1.2.6.vlmr next",
                 "patch1.2.7.vlmr",
                 "1.2.7"},
        RuleCase{"create_against_old_dir_same_version",
                 "1.2.5",
                 {"create", "@pk/patch1.2.5.vlmr", "--old", "@old", "add",
                  "var/kiv/update.ini=@ini/update.ini"},
                 1,
                 "create: the package's version 1.2.5 is the one OLD_DIR records already",
                 nullptr},
        RuleCase{"diff_without_a_version_anywhere",
                 "",
                 {"diff", "@old", "@new", "@pk/patch1.2.6.vlmr"},
                 2,
                 "diff: --version X.Y.Z is required: there is no version in NEW_DIR's "
                 "var/kiv/update.ini",
                 nullptr},
        RuleCase{"create_takes_the_entrys_version",
                 "1.2.6",
                 {"create", "@pk/patch1.2.6.vlmr", "add", "var/kiv/update.ini=@ini/update.ini"},
                 0,
                 "",
                 "patch1.2.6.vlmr",
                 "1.2.6"},
        RuleCase{"create_version_differs",
                 "1.2.9",
                 {"create", "@pk/patch1.2.6.vlmr", "--version", "1.2.6", "modify",
                  "var/kiv/update.ini=@old/var/kiv/update.ini,@new/var/kiv/update.ini"},
                 1,
                 "create: the package's var/kiv/update.ini records version 1.2.9, --version "
                 "says 1.2.6",
                 nullptr},
        RuleCase{"create_without_the_settings_file",
                 "1.2.6",
                 {"create", "@pk/patch1.2.6.vlmr", "--version", "1.2.6", "add",
                  "readme.txt=@readme.txt"},
                 0,
                 "warning: create: the package records no version",
                 "patch1.2.6.vlmr"},
        // The name it is written under.
        RuleCase{"diff_name_of_another_version",
                 "1.2.6",
                 {"diff", "@old", "@new", "@pk/patch1.2.9.vlmr", "--version", "1.2.6", "--sign",
                  std::string(VELMORA_TEST_KEYS_DIR) + "/test-publisher.secret"},
                 1,
                 "diff: '@pk/patch1.2.9.vlmr': the file name says version 1.2.9, the package is "
                 "version 1.2.6: every updater would refuse it; name it patch1.2.6.vlmr",
                 nullptr},
        RuleCase{"create_name_no_updater_looks_for",
                 "1.2.6",
                 {"create", "@pk/x.vlmr", "add", "var/kiv/update.ini=@ini/update.ini"},
                 0,
                 "warning: create: '@pk/x.vlmr': not named patch1.2.6.vlmr: no updater looks "
                 "for it under this name (--any-name: meant so)",
                 "x.vlmr"},
        RuleCase{
            "create_name_meant_so",
            "1.2.6",
            {"create", "@pk/x.vlmr", "--any-name", "add", "var/kiv/update.ini=@ini/update.ini"},
            0,
            "",
            "x.vlmr"},
        // The folders of new files, as diff has them.
        RuleCase{"create_new_top_level_folder",
                 "1.2.6",
                 {"create", "@pk/patch1.2.6.vlmr", "add", "extra/readme.txt=@readme.txt", "add",
                  "var/kiv/update.ini=@ini/update.ini"},
                 1,
                 "create: 'extra/readme.txt': its top-level folder 'extra' is not known to be on "
                 "the players' machines",
                 nullptr},
        RuleCase{"create_folder_of_a_modify_entry",
                 "1.2.6",
                 {"create", "@pk/patch1.2.6.vlmr", "modify",
                  "data/a.dat=@old/data/a.dat,@new/data/a.dat", "add",
                  "data/more/readme.txt=@readme.txt", "add", "var/kiv/update.ini=@ini/update.ini"},
                 0,
                 "",
                 "patch1.2.6.vlmr"},
        RuleCase{"create_against_old_dir",
                 "1.2.6",
                 {"create", "@pk/patch1.2.6.vlmr", "--old", "@old", "--version", "1.2.6", "add",
                  "extra/readme.txt=@readme.txt", "add", "data/new/readme.txt=@readme.txt"},
                 1,
                 "create: 'extra/readme.txt': its top-level folder 'extra' is not in OLD_DIR, and "
                 "a package cannot create a top-level folder",
                 nullptr},
        RuleCase{"create_modify_of_nothing",
                 "1.2.6",
                 {"create", "@pk/patch1.2.6.vlmr", "--old", "@old", "--version", "1.2.6", "modify",
                  "data/b.dat=@old/data/a.dat,@new/data/a.dat"},
                 1,
                 "create: 'data/b.dat': not a file in OLD_DIR: the updater finds nothing to modify",
                 nullptr},
        RuleCase{"create_against_old_dir_fine",
                 "1.2.6",
                 {"create", "@pk/patch1.2.6.vlmr", "--old", "@old", "add",
                  "data/new/readme.txt=@readme.txt", "add", "var/kiv/update.ini=@ini/update.ini"},
                 0,
                 "",
                 "patch1.2.6.vlmr"},
        RuleCase{"create_bad_entry_names_all_three_kinds",
                 "1.2.6",
                 {"create", "@pk/patch1.2.6.vlmr", "remove", "data/a.dat"},
                 2,
                 "create: an entry starts with 'add', 'modify' or 'delta', not 'remove'",
                 nullptr}),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return info.param.name; });

// diff refuses the same new top-level folder as create.
TEST(PackageRules, DiffRefusesANewTopLevelFolderAsCreateDoes) {
  test::ScratchFolder f;
  WriteTrees(f, "1.2.6");
  // The table's trees have no such folder, hence a test of its own: extra/ is in new/ only, and
  // old/ has nothing at that level to match it.
  f.Write("new/extra/readme.txt", "read me");
  // The file name and the recorded version are both 1.2.6, one above old/, so the version and name
  // rules are met and the folder is what diff objects to.
  const ToolRun run =
      test::RunProgram(VELMORA_PATCH_BINARY,
                       {"diff", (f.Path() / "old").string(), (f.Path() / "new").string(),
                        (f.Path() / "patch1.2.6.vlmr").string()},
                       f.Path());
  EXPECT_EQ(run.exitCode, 1);
  // The wording is that of create with --old, except that diff puts no quotes around the file's
  // path.
  EXPECT_NE(run.err.find("extra/readme.txt: its top-level folder 'extra' is not in OLD_DIR, and a "
                         "package cannot create a top-level folder"),
            std::string::npos)
      << run.err;
  // The exit code alone would not show a package written before the refusal.
  EXPECT_FALSE(fs::exists(f.Path() / "patch1.2.6.vlmr"));
}

}  // namespace
}  // namespace velmora
