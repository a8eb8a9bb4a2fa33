// Every test program runs with a presence-marker folder of its own. ctest
// runs tests side by side, and the markers of the updater and the game live
// in the user's $XDG_RUNTIME_DIR: without this, one test's `update` or
// window would find another test's updater running and refuse. A test
// process and the programs it starts share the folder, so a marker held by
// a helper process is still seen by the tool that the same test runs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

class PrivateRuntimeFolder : public testing::Environment {
 public:
  void SetUp() override {
    std::string folder =
        (std::filesystem::temp_directory_path() / "velmora-runtime-XXXXXX").string();
    // mkdtemp makes the folder with mode 0700, as the markers require.
    if (mkdtemp(folder.data()) == nullptr) {
      GTEST_SKIP() << "no private folder for the presence markers";
    }
    m_folder = folder;
    setenv("XDG_RUNTIME_DIR", m_folder.c_str(), 1);
  }
  void TearDown() override {
    if (m_folder.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
  }

 private:
  std::string m_folder;
};

// The one process-wide setting of a test program, registered before main
// runs the tests.
[[maybe_unused]] testing::Environment* const kRuntime =
    testing::AddGlobalTestEnvironment(new PrivateRuntimeFolder);

}  // namespace
