/*
 * Builds a small game folder, the two packages that update it, and the file contents expected
 * afterwards. All three draw on the same constants and on UnitsTable, so the old text a patch is
 * computed from is the text written to disk, and the new text is the one expected at the end.
 * Packages are built in memory first and then written beside the settings file.
 */
#include "demo/demo_game.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "patch/chunk_diff.h"

namespace velmora::demo {

namespace {

const std::string kConfigOld = "resolution=800x600\nsound=on\nlanguage=zh-CN\n";
const std::string kConfigNew = "resolution=1024x768\nsound=on\nlanguage=zh-CN\n";

// Revision 0 is the table the game starts with; any higher one raises the mage's attack and
// appends the ranger. The mage is i == 2, so its attack goes from 10 + 3 * 2 = 16 to 21, while its
// defence stays 8 + 2 = 10.
std::string UnitsTable(int revision) {
  std::string table = "id  name        attack defence\n";
  const char* names[] = {"archer", "knight", "mage", "scout", "healer"};
  for (int i = 0; i < 5; ++i) {
    char line[64];
    const int attack = 10 + 3 * i + (revision > 0 && i == 2 ? 5 : 0);
    std::snprintf(line, sizeof line, "%02d  %-10s  %6d %7d\n", i + 1, names[i], attack, 8 + i);
    table += line;
  }
  if (revision > 0) table += "06  ranger          14       9\n";
  return table;
}

const std::string kHarborMap = "harbor map: 64x64 tiles, 3 docks\n";
const std::string kReadmeOld = "Velmora demo client.\nVersion history:\n";
const std::string kReadmeNew =
    "Velmora demo client.\nVersion history:\n1.2.6 higher resolution, harbor map\n"
    "1.2.7 stronger mage, new ranger\n";

// Through std::ofstream, which takes a path in any characters on Windows too.
void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffered bytes, so the test below also catches a write that fails only at
  // that point.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.filename().string());
}

// A MODI section that turns oldText into newText.
void Modify(PackageWriter& writer, const std::string& name, const std::string& oldText,
            const std::string& newText) {
  // The chunk list is computed against oldText, so that must be exactly what the game file holds
  // when the package is applied.
  const ByteVector oldBytes = Bytes(oldText);
  const ByteVector newBytes = Bytes(newText);
  writer.ModifyRaw(name, static_cast<std::uint32_t>(newBytes.size()),
                   velmora::MakeChunkList(oldBytes, newBytes));
}

}  // namespace

std::string Settings(const char* version) {
  return std::string("[Setting]\r\nVersion=") + version + "\r\n";
}

void AddFilesOf126(PackageWriter& writer) {
  Modify(writer, "data/config.txt", kConfigOld, kConfigNew);
  writer.Add("data/maps/harbor/harbor.map", Bytes(kHarborMap));
}

void WriteDemoGameFiles(const std::filesystem::path& root) {
  WriteText(root / "var/kiv/update.ini", Settings("1.2.5"));
  WriteText(root / "data/config.txt", kConfigOld);
  WriteText(root / "data/units.tbl", UnitsTable(0));
  WriteText(root / "readme.txt", kReadmeOld);
}

std::vector<DemoPackage> DemoPackages() {
  PackageWriter first(PackedVersion::FromParts(1, 2, 6));
  AddFilesOf126(first);
  first.Add("var/kiv/update.ini", Bytes(Settings("1.2.6")));

  PackageWriter second(PackedVersion::FromParts(1, 2, 7));
  second.Lzo1x();
  // The first package changes neither this table nor the read-me, so both patches can start from
  // the content WriteDemoGameFiles wrote.
  Modify(second, "data/units.tbl", UnitsTable(0), UnitsTable(1));
  Modify(second, "readme.txt", kReadmeOld, kReadmeNew);
  second.Add("var/kiv/update.ini", Bytes(Settings("1.2.7")));
  return {{"patch1.2.6.vlmr", first.Build()}, {"patch1.2.7.vlmr", second.Build()}};
}

void WriteDemoGame(const std::filesystem::path& root) {
  WriteDemoGameFiles(root);
  for (const DemoPackage& package : DemoPackages()) {
    // Copying by iterators keeps zero bytes in the package, and WriteText's binary mode writes
    // them unchanged.
    WriteText(root / "var/kiv" / package.fileName,
              std::string(package.bytes.begin(), package.bytes.end()));
  }
}

// Put together from the constants, not by applying anything: a change to what the packages do has
// to be repeated here.
std::map<std::string, std::string> UpdatedDemoGameFiles() {
  return {{"data/config.txt", kConfigNew},
          {"data/maps/harbor/harbor.map", kHarborMap},
          {"data/units.tbl", UnitsTable(1)},
          {"readme.txt", kReadmeNew},
          {"var/kiv/update.ini", Settings("1.2.7")}};
}

}  // namespace velmora::demo
