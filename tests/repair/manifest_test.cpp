// The manifest's writer and reader: what is read back, and every way a
// manifest is refused before anything is checked against it.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <cstdio>

#include <fstream>
#include <functional>

#include "patch/content_hash.h"
#include "patch/package2_signature.h"
#include "patch/format1/layout.h"
#include "patch/store_pack.h"
#include "platform/folder_walk.h"
#include "repair/repair_fixture.h"

namespace velmora::test {
namespace {

const PackedVersion kVersion = PackedVersion::FromParts(1, 2, 6);
const std::string kGame = VELMORA_GAME_ID;

ManifestEntry Entry(const std::string& name, std::uint64_t size) {
  ManifestEntry entry;
  entry.name = name;
  entry.size = size;
  entry.hash = ContentHash::Of(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
  for (std::uint64_t i = 0; i < BlockCountOf(size); ++i) {
    PieceRef piece;
    piece.hash =
        BlockCountOf(size) == 1 ? entry.hash : ContentHashValue{static_cast<std::uint8_t>(i)};
    piece.pack = 1;
    piece.offset = 1000 * i;
    piece.storedLength = 77;
    entry.blocks.push_back(piece);
  }
  return entry;
}

class ManifestTest : public ::testing::Test {
 protected:
  ManifestTest() : m_key(SeededKey(7)), m_other(SeededKey(8)) {}

  std::string Path() { return Utf8PathText(m_scratch.Path() / "m.vlmf"); }

  void Write(const std::vector<ManifestEntry>& entries, const SecretKey& key,
             const std::string& game = kGame, PackedVersion version = kVersion) {
    ManifestWriter writer(Path(), game, version, entries.size());
    for (const ManifestEntry& entry : entries) writer.Add(entry);
    writer.Finish(key);
  }

  std::unique_ptr<ManifestReader> Open(ManifestError* error,
                                       std::optional<PackedVersion> version = kVersion) {
    return ManifestReader::Open(Path(), PublisherKeys({m_key.Public()}), kGame, version, error);
  }

  ScratchFolder m_scratch;
  SecretKey m_key;
  SecretKey m_other;
};

TEST_F(ManifestTest, EntriesComeBackAsWritten) {
  const std::vector<ManifestEntry> good = {Entry("a.b", 10), Entry("a0/b", manifest::kBlockSize),
                                           Entry("a0/b.c/d", 2 * manifest::kBlockSize + 1),
                                           Entry("b", 0), Entry("var/kiv/update.ini", 30)};
  Write(good, m_key);
  ManifestError error;
  auto reader = Open(&error);
  ASSERT_TRUE(reader) << ManifestErrorText(error);
  EXPECT_EQ(reader->Summary().fileCount, good.size());
  EXPECT_EQ(reader->Summary().totalBytes, 10 + 3 * std::uint64_t{manifest::kBlockSize} + 1 + 30);
  ManifestEntry entry;
  for (const ManifestEntry& expected : good) {
    ASSERT_TRUE(reader->Next(&entry));
    EXPECT_EQ(entry, expected);
  }
  EXPECT_FALSE(reader->Next(&entry));
  EXPECT_FALSE(reader->Error());
}

// The fixture (docs/manifest-and-store.md): an empty file, a file of one
// block and one of three, signed by the fixture's key; and a pack of one
// piece. The writer writes these bytes, the reader reads them back.
ManifestEntry FixtureEntry(const std::string& name, std::uint64_t size, std::uint8_t seed) {
  ManifestEntry entry;
  entry.name = name;
  entry.size = size;
  entry.hash.fill(seed);
  for (std::uint64_t i = 0; i < BlockCountOf(size); ++i) {
    PieceRef piece;
    if (BlockCountOf(size) == 1) {
      piece.hash = entry.hash;
    } else {
      piece.hash.fill(static_cast<std::uint8_t>(seed + 1 + i));
    }
    piece.pack = 1;
    piece.offset = 100 * (seed + i);
    piece.storedLength = 60 + static_cast<std::uint32_t>(i);
    entry.blocks.push_back(piece);
  }
  return entry;
}

TEST_F(ManifestTest, FixtureIsWhatTheWriterWritesAndTheReaderReads) {
  const std::vector<ManifestEntry> entries = {
      FixtureEntry("bin/game.exe", 2 * std::uint64_t{manifest::kBlockSize} + 5, 0x30),
      FixtureEntry("empty.txt", 0, 0x10),
      FixtureEntry("var/kiv/update.ini", 27, 0x20),
  };
  Write(entries, m_key);
  EXPECT_EQ(ReadBytes(m_scratch.Path() / "m.vlmf"),
            ReadBytes(VELMORA_REPAIR_FIXTURES "/fixture.vlmf"));
  ManifestError error;
  auto reader = ManifestReader::Open(VELMORA_REPAIR_FIXTURES "/fixture.vlmf",
                                     PublisherKeys({m_key.Public()}), kGame, kVersion, &error);
  ASSERT_TRUE(reader) << ManifestErrorText(error);
  ManifestEntry entry;
  for (const ManifestEntry& expected : entries) {
    ASSERT_TRUE(reader->Next(&entry));
    EXPECT_EQ(entry, expected);
  }
  EXPECT_FALSE(reader->Next(&entry));
  EXPECT_FALSE(reader->Error());

  const std::string pack = ReadBytes(VELMORA_REPAIR_FIXTURES "/fixture.vlpk");
  const std::string content = "[Setting]\r\nVersion=1.2.6\r\n";
  std::vector<std::uint8_t> block;
  const auto bytes = [](const std::string& text) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                         text.size());
  };
  EXPECT_FALSE(DecodePiece(bytes(pack), static_cast<std::uint32_t>(content.size()),
                           ContentHash::Of(bytes(content)), &block));
  EXPECT_EQ(std::string(block.begin(), block.end()), content);
}

TEST_F(ManifestTest, TreeOrderIsComponentByComponent) {
  using platform::CompareTreeOrder;
  // Bytewise "a.b" would come first; in a folder listing "a" does.
  EXPECT_EQ(CompareTreeOrder("a/b", "a.b"), std::strong_ordering::less);
  EXPECT_EQ(CompareTreeOrder("a", "a/b"), std::strong_ordering::less);
  EXPECT_EQ(CompareTreeOrder("ab/c", "a/c"), std::strong_ordering::greater);
  EXPECT_EQ(CompareTreeOrder("x/y", "x/y"), std::strong_ordering::equal);
}

TEST_F(ManifestTest, TheWriterRefusesNamesOutsideTheGameAndSecondSpellings) {
  for (const char* name :
       {"../x", "/etc/passwd", "C:/x", "data/CON", "a\\b", "a//b", "./a", "a/", "nul.txt", "a:b"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(CheckManifestName(name));
    EXPECT_THROW(Write({Entry(name, 1)}, m_key), std::invalid_argument);
  }
  EXPECT_THROW(Write({Entry("b", 1), Entry("a", 1)}, m_key), std::invalid_argument);
  // One Name cannot be a file and a folder.
  EXPECT_THROW(Write({Entry("a", 1), Entry("a/b", 1)}, m_key), std::invalid_argument);
  EXPECT_THROW(Write({Entry("b", 1), Entry("b", 1)}, m_key), std::invalid_argument);
}

// Manifests that a reader refuses, each made by changing a good one.
TEST_F(ManifestTest, ARefusedManifestSaysWhy) {
  const std::vector<ManifestEntry> entries = {Entry("a", 3), Entry("b/c", 5)};
  struct Case {
    const char* what;
    std::function<void()> make;
    ManifestFault fault;
  };
  const auto spoil = [&](const std::function<void(std::string&)>& change) {
    Write(entries, m_key);
    std::string bytes = ReadBytes(Path());
    change(bytes);
    WriteBytes(Path(), bytes);
  };
  const Case cases[] = {
      {"another key", [&] { Write(entries, m_other); }, ManifestFault::kNoValidSignature},
      {"another game", [&] { Write(entries, m_key, "othergame"); }, ManifestFault::kOtherGame},
      {"another version", [&] { Write(entries, m_key, kGame, PackedVersion::FromParts(1, 2, 5)); },
       ManifestFault::kOtherVersion},
      {"unsigned", [&] { spoil([](std::string& b) { b.resize(b.size() - 92); }); },
       ManifestFault::kNoValidSignature},
      {"a byte changed", [&] { spoil([](std::string& b) { b[40] ^= 1; }); },
       ManifestFault::kNoValidSignature},
      {"not a manifest", [&] { spoil([](std::string& b) { b[0] = 'X'; }); },
       ManifestFault::kNotManifest},
      {"cut in an entry", [&] { spoil([](std::string& b) { b.erase(b.size() - 100, 8); }); },
       ManifestFault::kInvalid},
      {"a file count that lies", [&] { spoil([](std::string& b) { b[16] = 3; }); },
       ManifestFault::kInvalid},
      {"empty", [&] { WriteBytes(m_scratch.Path() / "m.vlmf", ""); }, ManifestFault::kNotManifest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    ManifestError error;
    EXPECT_FALSE(Open(&error));
    EXPECT_EQ(error.fault, c.fault) << ManifestErrorText(error);
  }
}

// A bad Name signed by the right key is refused by the reader too: the
// writer is not the only guard. The bytes are laid out by hand.
TEST_F(ManifestTest, ASignedNameOutsideTheGameIsRefused) {
  std::vector<std::uint8_t> bytes;
  const auto le32 = [&](std::uint32_t v) {
    std::uint8_t b[4];
    package::WriteLe32(b, v);
    bytes.insert(bytes.end(), b, b + 4);
  };
  le32(manifest::kMagic);
  le32(manifest::kFormat);
  le32(kVersion.Value());
  le32(manifest::kBlockSize);
  le32(1);
  le32(0);
  le32(static_cast<std::uint32_t>(kGame.size()));
  bytes.insert(bytes.end(), kGame.begin(), kGame.end());
  const std::string name = "../../evil";
  le32(static_cast<std::uint32_t>(name.size()));
  bytes.insert(bytes.end(), name.begin(), name.end());
  bytes.insert(bytes.end(), 8 + 32, 0);  // an empty file, no blocks
  PrehashedMessage message(manifest::kSignedPrefix);
  message.Update(bytes);
  const auto block = SignatureBlockBytes(m_key.Public().Id(), message.Sign(m_key));
  bytes.insert(bytes.end(), block.begin(), block.end());
  WriteBytes(m_scratch.Path() / "m.vlmf", std::string(bytes.begin(), bytes.end()));
  ManifestError error;
  EXPECT_FALSE(Open(&error));
  EXPECT_EQ(error.fault, ManifestFault::kInvalid);
  EXPECT_NE(error.detail.find("../../evil"), std::string::npos);
}

#ifndef _WIN32
// A manifest of a million files is read with one entry in memory at a
// time: the reader's peak memory stays far below the manifest's size.
TEST_F(ManifestTest, AMillionFilesAreReadInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory aside: no part of the bound";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory aside: no part of the bound";
#endif
#endif
  constexpr int kFiles = 1000000;
  {
    ManifestWriter writer(Path(), kGame, kVersion, kFiles);
    ManifestEntry entry = Entry("a", 1);
    char name[32];
    for (int i = 0; i < kFiles; ++i) {
      std::snprintf(name, sizeof name, "d%03d/f%07d.dat", i / 10000, i);
      entry.name = name;
      writer.Add(entry);
    }
    writer.Finish(m_key);
  }
  const std::uintmax_t size = std::filesystem::file_size(m_scratch.Path() / "m.vlmf");
  ASSERT_GT(size, 50u << 20);
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  ManifestError error;
  auto reader = Open(&error);
  ASSERT_TRUE(reader) << ManifestErrorText(error);
  EXPECT_EQ(reader->Summary().fileCount, static_cast<std::uint64_t>(kFiles));
  ManifestEntry entry;
  int read = 0;
  while (reader->Next(&entry)) ++read;
  EXPECT_FALSE(reader->Error());
  EXPECT_EQ(read, kFiles);
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  // ru_maxrss in KiB: the peak grew by less than a tenth of the file.
  EXPECT_LT(static_cast<std::uintmax_t>(after.ru_maxrss - before.ru_maxrss) * 1024, size / 10);
}

// The second pass reads the bytes again: a manifest written to after the
// first is found out at the end, before anything acts on it.
TEST_F(ManifestTest, AManifestChangedBetweenThePassesIsRefusedAtTheEnd) {
  // More than the reader's first window, so that the change lands in a
  // part it reads anew.
  std::vector<ManifestEntry> entries;
  for (int i = 0; i < 30000; ++i) entries.push_back(Entry("f" + std::to_string(100000 + i), 3));
  Write(entries, m_key);
  ManifestError error;
  auto reader = Open(&error);
  ASSERT_TRUE(reader);
  {
    // In place: an offset of the last entry's piece.
    std::fstream file(m_scratch.Path() / "m.vlmf", std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(0, std::ios::end);
    file.seekp(static_cast<std::streamoff>(file.tellp()) - 92 - 8);
    file.put('\x55');
  }
  ManifestEntry entry;
  while (reader->Next(&entry)) {
  }
  ASSERT_TRUE(reader->Error());
  EXPECT_EQ(reader->Error()->fault, ManifestFault::kChanged);
}
#endif

}  // namespace
}  // namespace velmora::test
