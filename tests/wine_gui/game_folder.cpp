/*
 * Lays out a demo game in a temporary folder, adds update packages to var/kiv on request, and
 * reads the result back for comparison. The constructor writes the game files first and then the
 * settings with the installed version. Tests then run an updater on Path() and either check the
 * updated contents or compare two snapshots to show that nothing changed.
 */
#include "game_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "install/packed_version.h"
#include "demo/demo_game.h"
#include "patch/package_writer.h"

namespace velmora::test {

namespace {

namespace fs = std::filesystem;

void WriteBytes(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A fatal assertion leaves only this function; the caller carries on with the test already
  // marked as failed.
  ASSERT_TRUE(out.good()) << path.string();
}

void WriteBytes(const fs::path& path, const ByteVector& content) {
  WriteBytes(path, std::string(content.begin(), content.end()));
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

GameFolder::GameFolder(const std::string& installed, const std::wstring& name)
    : m_path(m_temp.Path() / name) {
  demo::WriteDemoGameFiles(m_path);
  WriteBytes(m_path / L"var" / L"kiv" / L"update.ini", demo::Settings(installed.c_str()));
}

// Can be called again on the same folder: files are truncated on writing, so signed packages
// replace the unsigned ones of the same name.
void GameFolder::AddPackages(const SecretKey* signer) {
  const fs::path kiv = m_path / L"var" / L"kiv";
  auto put = [signer](const fs::path& path, const ByteVector& package) {
    WriteBytes(path, signer ? SignPackage(package, *signer) : package);
  };
  for (const demo::DemoPackage& package : demo::DemoPackages()) {
    put(kiv / package.fileName, package.bytes);
  }
  // With no 1.2.8 package, the chain from 1.2.5 ends at 1.2.7. data/gap.txt would appear only if
  // 1.2.9 were applied regardless.
  put(kiv / L"patch1.2.9.vlmr", PackageWriter(PackedVersion::FromParts(1, 2, 9))
                                    .Add("data/gap.txt", Bytes("behind a gap"))
                                    .Build());
}

void GameFolder::ExpectUpdatedTo127() const {
  for (const auto& [name, content] : demo::UpdatedDemoGameFiles()) {
    EXPECT_EQ(ReadBytes(m_path / name), content) << name;
  }
  EXPECT_FALSE(fs::exists(m_path / L"data" / L"gap.txt"));
}

// Keys use forward slashes, as in data/after.txt. Directories are skipped, so a new empty one goes
// unnoticed.
std::map<std::string, std::string> GameFolder::Snapshot() const {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(m_path))
    if (entry.is_regular_file())
      files[Narrow(fs::relative(entry.path(), m_path).generic_wstring())] = ReadBytes(entry.path());
  return files;
}

}  // namespace velmora::test
