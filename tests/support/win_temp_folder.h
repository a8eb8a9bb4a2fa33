// A fresh folder per test below the user's temporary folder, named with
// Chinese characters so that every path of the test crosses the Windows
// boundary as real UTF-16. Removed with everything in it at the end.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/wide_text_win.h"

namespace velmora::test {

class WinTempFolder {
 public:
  WinTempFolder() {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
      const std::wstring leaf = L"velmora-\u6D4B\u8BD5-" + std::to_wstring(GetCurrentProcessId()) +
                                L"-" + std::to_wstring(GetTickCount()) + L"-" +
                                std::to_wstring(attempt);
      std::error_code error;
      if (std::filesystem::create_directory(base / leaf, error)) {
        m_path = base / leaf;
        return;
      }
    }
    ADD_FAILURE() << "cannot create a temporary folder";
  }
  ~WinTempFolder() {
    std::error_code error;
    // Read-only files would stop the removal.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_path, error)) {
      SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    std::filesystem::remove_all(m_path, error);
  }
  WinTempFolder(const WinTempFolder&) = delete;
  WinTempFolder& operator=(const WinTempFolder&) = delete;

  const std::filesystem::path& Path() const { return m_path; }
  // The folder as the program's UTF-8 text, without a trailing separator.
  std::string Utf8() const { return platform::WideToUtf8(m_path.wstring()); }
  std::wstring Wide(std::wstring_view relative) const {
    return m_path.wstring() + L"\\" + std::wstring(relative);
  }

  // Writes bytes to relative (UTF-16, creating its folders).
  void Write(std::wstring_view relative, std::string_view bytes) const {
    const std::filesystem::path full = m_path / std::filesystem::path(std::wstring(relative));
    std::filesystem::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(out.good());
  }

  // The whole content of relative, or "<missing>".
  std::string Read(std::wstring_view relative) const {
    std::ifstream in(m_path / std::filesystem::path(std::wstring(relative)), std::ios::binary);
    if (!in) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::filesystem::path m_path;
};

}  // namespace velmora::test
