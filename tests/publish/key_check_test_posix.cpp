// The build's check of publisher key files (cmake/key_file_check.cpp, run
// at configure time): it refuses exactly what the programs refuse, so no
// key file that configures can stop a program later, and it hands over the
// same key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "patch/signature.h"
#include "support/scratch_folder.h"
#include "support/tool_run_posix.h"

namespace velmora {
namespace {

using test::ToolRun;

// Runs the key check program on key file texts and compares its verdict with that of
// ParsePublicKeyFile, called in the test itself on the same text. One expected value per case
// judges both, so the program and the library cannot drift apart unnoticed. The second test is
// about folder permissions, which only the program can judge, since the parser is handed text and
// no path.
const std::string kTestPublic = VELMORA_TEST_KEYS_DIR "/test-publisher.pub";
const std::string kTestSecret = VELMORA_TEST_KEYS_DIR "/test-publisher.secret";
const std::string kOtherPublic = VELMORA_TEST_KEYS_DIR "/test-other.pub";

TEST(KeyCheck, RefusesWhatTheProgramsRefuseAndGivesTheirKey) {
  test::ScratchFolder f;
  const std::string pub = test::ReadBytes(kTestPublic);
  // The 64 characters after the last space are the key's digits; the line end behind them is left
  // out, so the cases can build their own lines around them.
  const std::string hex = pub.substr(pub.rfind(' ') + 1, 64);
  const std::string line = "velmora-ed25519-public ";
  struct Case {
    const char* what;
    std::string text;
    const char* problem;  // nullptr: accepted
  } cases[] = {
      {"keygen's file", pub, nullptr},
      {"a UTF-8 byte order mark", "\xEF\xBB\xBF" + pub, nullptr},
      {"CRLF and blanks", "\r\n  " + line + hex + "  \r\n", nullptr},
      {"two key files in one", pub + test::ReadBytes(kOtherPublic),
       "more than one key line (give each key a file of its own, listed with ';' in "
       "VELMORA_PUBLISHER_KEYS)"},
      {"63 digits", line + hex.substr(1), "the key is not 64 hexadecimal digits"},
      {"65 digits", line + hex + "0", "the key is not 64 hexadecimal digits"},
      {"0x", line + "0x" + hex, "the key is not 64 hexadecimal digits"},
      {"a trailing note", line + hex + " # note", "the key is not 64 hexadecimal digits"},
      {"a secret key", test::ReadBytes(kTestSecret),
       "this is a secret key file, not a public key file (give the public key file, keygen's "
       "second file; never build a secret key in)"},
      {"no key", "# nothing\n", "no key in the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::WriteBytes(f.Path() / "k.pub", c.text);
    const std::string file = (f.Path() / "k.pub").string();
    const ToolRun run = test::RunProgram(VELMORA_KEY_CHECK_BINARY, {file}, f.Path());
    std::string problem;
    const std::optional<PublicKey> key = ParsePublicKeyFile(c.text, &problem);
    if (c.problem == nullptr) {
      EXPECT_EQ(run.exitCode, 0) << run.err;
      // The output is the digits and one newline, so a byte order mark, CRLF or blanks around the
      // key line do not reach the build.
      EXPECT_EQ(run.out, hex + "\n");
      ASSERT_TRUE(key) << problem;
    } else {
      EXPECT_EQ(run.exitCode, 1);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, "'" + file + "': " + c.problem + "\n");
      EXPECT_FALSE(key);
      // rfind(problem, 0) can match at position 0 only, so the library's text must be the
      // beginning of the expected one. The program may go on after it with advice in parentheses.
      EXPECT_EQ(std::string(c.problem).rfind(problem, 0), 0u) << problem;
    }
  }
}

TEST(KeyCheck, RefusesAKeyFileOthersCouldSwap) {
  test::ScratchFolder f;
  test::WriteBytes(f.Path() / "open/k.pub", test::ReadBytes(kTestPublic));
  // Whoever can write the folder can replace the file in it, whatever the file's own mode. chmod
  // sets 0777 regardless of the umask.
  ASSERT_EQ(::chmod((f.Path() / "open").c_str(), 0777), 0);
  const std::string file = (f.Path() / "open/k.pub").string();
  const ToolRun run = test::RunProgram(VELMORA_KEY_CHECK_BINARY, {file}, f.Path());
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("which others can write"), std::string::npos) << run.err;
  // Except for keys published on purpose, such as the test keys.
  const ToolRun published =
      test::RunProgram(VELMORA_KEY_CHECK_BINARY, {"--published", file}, f.Path());
  // File and folder mode are as in the refused run, so the flag alone makes the difference.
  EXPECT_EQ(published.exitCode, 0) << published.err;
}

}  // namespace
}  // namespace velmora
