#include "game_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "install/packed_version.h"
#include "patch/package_writer.h"

namespace velmora::test {

namespace {

namespace fs = std::filesystem;

void WriteBytes(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(out.good()) << path.string();
}

void WriteBytes(const fs::path& path, const ByteVector& content) {
  WriteBytes(path, std::string(content.begin(), content.end()));
}

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Settings(const std::string& version) {
  return "[Setting]\r\nVersion=" + version + "\r\n";
}

const std::string kGameData(64, 'g');

}  // namespace

GameFolder::GameFolder(const std::string& installed, const std::wstring& name)
    : m_path(m_temp.Path() / name) {
  WriteBytes(m_path / L"var" / L"kiv" / L"update.ini", Settings(installed));
  WriteBytes(m_path / L"game.dat", kGameData);
  WriteBytes(m_path / L"data" / L"readme.txt", std::string("old"));
}

void GameFolder::AddPackages(const SecretKey* signer) {
  const fs::path kiv = m_path / L"var" / L"kiv";
  auto put = [signer](const fs::path& path, const ByteVector& package) {
    WriteBytes(path, signer ? SignPackage(package, *signer) : package);
  };
  put(kiv / L"patch1.2.6.vlmr", PackageWriter(PackedVersion::FromParts(1, 2, 6))
                                    .Bzip2()
                                    .Modify("game.dat", 64, {{10, Bytes("126")}})
                                    .Add("data/new126.txt", Bytes("1.2.6"))
                                    .Build());
  put(kiv / L"patch1.2.7.vlmr", PackageWriter(PackedVersion::FromParts(1, 2, 7))
                                    .Lzo1x()
                                    .Modify("game.dat", 70, {{20, Bytes("127")}})
                                    .Add("data/readme.txt", Bytes("new"))
                                    .Add("var/kiv/update.ini", Bytes(Settings("1.2.7")))
                                    .Build());
  put(kiv / L"patch1.2.9.vlmr", PackageWriter(PackedVersion::FromParts(1, 2, 9))
                                    .Add("data/gap.txt", Bytes("behind a gap"))
                                    .Build());
}

void GameFolder::ExpectUpdatedTo127() const {
  std::string game = kGameData;
  game.replace(10, 3, "126");
  game.replace(20, 3, "127");
  game.resize(70, '\0');
  EXPECT_EQ(ReadBytes(m_path / L"game.dat"), game);
  EXPECT_EQ(ReadBytes(m_path / L"data" / L"new126.txt"), "1.2.6");
  EXPECT_EQ(ReadBytes(m_path / L"data" / L"readme.txt"), "new");
  EXPECT_EQ(ReadBytes(m_path / L"var" / L"kiv" / L"update.ini"), Settings("1.2.7"));
  EXPECT_FALSE(fs::exists(m_path / L"data" / L"gap.txt"));
}

std::map<std::string, std::string> GameFolder::Snapshot() const {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(m_path))
    if (entry.is_regular_file())
      files[Narrow(fs::relative(entry.path(), m_path).generic_wstring())] = ReadBytes(entry.path());
  return files;
}

}  // namespace velmora::test
