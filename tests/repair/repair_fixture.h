// A game tree published into a release folder, for the check and repair
// tests: a few small files, one of three blocks, the settings file, signed
// with a key made from a fixed seed.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "install/release_folder.h"
#include "patch/game_check.h"
#include "patch/game_repair.h"
#include "patch/manifest.h"
#include "patch/signature.h"
#include "publish/publish_trees.h"
#include "support/scratch_folder.h"

namespace velmora::test {

// The game the build's feed and manifests must name.
inline const std::string kTestGame = VELMORA_GAME_ID;

inline SecretKey SeededKey(std::uint8_t seed) {
  std::array<std::uint8_t, signature::kSeedSize> bytes{};
  bytes.fill(seed);
  return SecretKey::FromSeed(bytes);
}

// Bytes that do not compress much, different for each seed.
inline std::string Noise(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = 2166136261u ^ seed;
  for (char& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

inline constexpr std::size_t kLargeSize = 2 * manifest::kBlockSize + 12345;

inline std::string SettingsText(const std::string& version) {
  return "[Setting]\r\nVersion=" + version + "\r\n";
}

class RepairFixture : public ::testing::Test {
 protected:
  RepairFixture() : m_key(SeededKey(7)) {}

  std::filesystem::path Tree(const std::string& version) {
    return m_scratch.Path() / ("tree" + version);
  }
  std::filesystem::path Game() { return m_scratch.Path() / "game"; }
  std::filesystem::path Release() { return m_scratch.Path() / "release"; }
  std::string GameDir() { return Utf8PathText(Game()) + "/"; }
  std::string ReleaseDir() { return Utf8PathText(Release()) + "/"; }
  PublisherKeys Keys() { return PublisherKeys({m_key.Public()}); }

  // The tree of a version: data/a.map, data/b.map, data/big.pak (three
  // blocks), bin/game.exe, an empty file and the settings file.
  void WriteTree(const std::filesystem::path& tree, const std::string& version) {
    WriteBytes(tree / "var/kiv/update.ini", SettingsText(version));
    WriteBytes(tree / "data/a.map", "map a " + version);
    WriteBytes(tree / "data/b.map", Noise(5000, 2));
    WriteBytes(tree / "data/big.pak", Noise(kLargeSize, 3));
    WriteBytes(tree / "bin/game.exe", Noise(70000, 4));
    WriteBytes(tree / "empty.txt", "");
  }

  std::vector<tool::PublishedTree> Publish(const std::vector<std::filesystem::path>& trees) {
    std::vector<std::string> texts;
    for (const auto& tree : trees) texts.push_back(Utf8PathText(tree));
    tool::TreePublishOptions options;
    options.game = kTestGame;
    options.level = 3;
    options.threads = 2;
    return tool::PublishTrees(ReleaseDir(), texts, m_key, options);
  }

  // Version 1.2.6 published, and installed as the game.
  void PublishAndInstall() {
    WriteTree(Tree("1.2.6"), "1.2.6");
    Publish({Tree("1.2.6")});
    std::filesystem::copy(Tree("1.2.6"), Game(), std::filesystem::copy_options::recursive);
  }

  std::string ManifestPath(const std::string& version = "1.2.6") {
    return ReleaseDir() + "manifest" + version + ".vlmf";
  }

  // Checks the game against the release folder's manifest of version.
  GameCheckReport Check(const std::string& version = "1.2.6") {
    ManifestError error;
    auto reader =
        ManifestReader::Open(ManifestPath(version), Keys(), kTestGame, std::nullopt, &error);
    EXPECT_TRUE(reader) << ManifestErrorText(error);
    GameCheckReport report;
    if (!reader) return report;
    GameCheckOptions options;
    options.threads = 3;
    const auto problem = CheckGame(GameDir(), *reader, options, &report);
    EXPECT_FALSE(problem) << ManifestErrorText(*problem);
    return report;
  }

  std::optional<RepairError> Repair(const GameCheckReport& report, PieceSource& source,
                                    RepairSummary* summary) {
    RepairOptions options;
    options.stagingDir = GameDir() + "var/kiv/";
    return RepairGame(GameDir(), report, source, options, summary);
  }

  std::optional<RepairError> Repair(const GameCheckReport& report, RepairSummary* summary) {
    FolderPieceSource source(ReleaseDir());
    return Repair(report, source, summary);
  }

  // Every file below the game, name and content, for comparing.
  std::map<std::string, std::string> Files(const std::filesystem::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (entry.is_symlink() || !entry.is_directory()) {
        files[entry.path().lexically_relative(root).generic_string()] =
            entry.is_symlink() ? "->" + std::filesystem::read_symlink(entry.path()).string()
                               : ReadBytes(entry.path());
      }
    }
    return files;
  }

  ScratchFolder m_scratch;
  SecretKey m_key;
};

}  // namespace velmora::test
