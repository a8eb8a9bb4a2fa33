// A fresh folder per test (tests run in parallel processes), removed with
// everything in it afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace velmora::test {

// Makes a randomly named folder under the system's temporary directory, writes test files below it
// and deletes the whole tree when the object goes out of scope. Copying is disabled because two
// owners would both delete the same tree. ReadFileText is the counterpart for checking what a
// program left there.
class PublishTempFolder {
 public:
  PublishTempFolder() {
    std::random_device random;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::filesystem::path candidate =
          base / ("velmora-publish-" + std::to_string(random()) + std::to_string(random()));
      std::error_code error;
      // create_directory returns false for a folder that exists already, so a name counts only if
      // this call made it; otherwise the next attempt draws another.
      if (std::filesystem::create_directory(candidate, error)) {
        m_path = candidate;
        return;
      }
    }
    ADD_FAILURE() << "cannot create a temporary folder";
  }
  ~PublishTempFolder() {
    // The error_code form reports a failed removal without throwing, which would end the program
    // from a destructor.
    std::error_code error;
    std::filesystem::remove_all(m_path, error);
  }
  PublishTempFolder(const PublishTempFolder&) = delete;
  PublishTempFolder& operator=(const PublishTempFolder&) = delete;

  const std::filesystem::path& Path() const { return m_path; }

  // Writes bytes to relative (creating its folders); returns the full path.
  std::filesystem::path Write(const std::filesystem::path& relative, std::string_view bytes) const {
    const std::filesystem::path full = m_path / relative;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(out.good()) << full;
    return full;
  }

 private:
  std::filesystem::path m_path;
};

inline std::string ReadFileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace velmora::test
