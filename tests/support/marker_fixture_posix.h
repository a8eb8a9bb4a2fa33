// Markers held by other processes (velmora-patch hold-marker), as the
// game's runner, its launcher or another installer would hold them, and a
// private runtime folder for each test's markers.
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/marker_holder_posix.h"
#include "support/scratch_folder.h"

namespace velmora::test {

// A velmora-patch hold-marker process: holds the marker from the moment it
// has said so until its standard input closes or it is killed.
class MarkerHolder {
 public:
  explicit MarkerHolder(const std::string& name) : m_process(VELMORA_PATCH_BINARY, name) {
    if (!m_process.Running()) return;
    // The line that says the marker is held.
    const std::string line = m_process.FirstLine();
    EXPECT_NE(line.find("holding"), std::string::npos) << "holder said: " << line;
  }
  ~MarkerHolder() { Release(); }
  MarkerHolder(const MarkerHolder&) = delete;
  MarkerHolder& operator=(const MarkerHolder&) = delete;

  // Closes the holder's standard input and waits until it has ended.
  void Release() {
    m_process.CloseInput();
    m_process.Wait();
  }
  // Ends the holder the hard way, as a crash would.
  void Kill() {
    m_process.Signal(SIGKILL);
    Release();
  }

 private:
  HoldMarkerProcess m_process;
};

// Markers live in the user's runtime directory; each test gets a private
// one, shared with the holders and programs it starts, so that tests
// running at the same time never see each other's markers.
class PrivateMarkersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    if (old != nullptr) m_savedRuntimeDir = old;
    std::filesystem::permissions(m_runtime.Path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    setenv("XDG_RUNTIME_DIR", m_runtime.Text().c_str(), 1);
  }
  void TearDown() override {
    if (m_savedRuntimeDir) {
      setenv("XDG_RUNTIME_DIR", m_savedRuntimeDir->c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
  }

  ScratchFolder m_runtime;
  std::optional<std::string> m_savedRuntimeDir;
};

}  // namespace velmora::test
