// velmora-demo-packages OUT_DIR: writes a demo game folder for trying the
// installer. The folder is at version 1.2.5 (var/kiv/update.ini) and holds
// two packages in var/kiv/: patch1.2.6.vlmr (bzip2) patches a config file,
// adds a map below folders that do not exist yet and records 1.2.6;
// patch1.2.7.vlmr (LZO1X) patches a table and the read-me with chunk lists
// computed from old and new content and records 1.2.7.
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <filesystem>
#include <string>
#include <system_error>

#include "patch/chunk_diff.h"
#include "patch/package_writer.h"

namespace {

using velmora::Bytes;
using velmora::ByteVector;
using velmora::PackageWriter;
using velmora::PackedVersion;

std::string Settings(const char* version) {
  return std::string("[Setting]\r\nVersion=") + version + "\r\n";
}

const std::string kConfigOld = "resolution=800x600\nsound=on\nlanguage=zh-CN\n";
const std::string kConfigNew = "resolution=1024x768\nsound=on\nlanguage=zh-CN\n";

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

const std::string kReadmeOld = "Velmora demo client.\nVersion history:\n";
const std::string kReadmeNew =
    "Velmora demo client.\nVersion history:\n1.2.6 higher resolution, harbor map\n"
    "1.2.7 stronger mage, new ranger\n";

void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::FILE* out = std::fopen(path.string().c_str(), "wb");
  if (out == nullptr) throw std::runtime_error("cannot write " + path.string());
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  if (std::fclose(out) != 0 || !written) throw std::runtime_error("cannot write " + path.string());
}

// A MODI section that turns oldText into newText.
void Modify(PackageWriter& writer, const std::string& name, const std::string& oldText,
            const std::string& newText) {
  const ByteVector oldBytes = Bytes(oldText);
  const ByteVector newBytes = Bytes(newText);
  writer.ModifyRaw(name, static_cast<std::uint32_t>(newBytes.size()),
                   velmora::MakeChunkList(oldBytes, newBytes));
}

void WriteDemo(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "var/kiv");
  WriteText(root / "var/kiv/update.ini", Settings("1.2.5"));
  WriteText(root / "data/config.txt", kConfigOld);
  WriteText(root / "data/units.tbl", UnitsTable(0));
  WriteText(root / "readme.txt", kReadmeOld);

  PackageWriter first(PackedVersion::FromParts(1, 2, 6));
  Modify(first, "data/config.txt", kConfigOld, kConfigNew);
  first.Add("data/maps/harbor/harbor.map", Bytes("harbor map: 64x64 tiles, 3 docks\n"));
  first.Add("var/kiv/update.ini", Bytes(Settings("1.2.6")));
  if (!first.WriteFile((root / "var/kiv/patch1.2.6.vlmr").string())) {
    throw std::runtime_error("cannot write patch1.2.6.vlmr");
  }

  PackageWriter second(PackedVersion::FromParts(1, 2, 7));
  second.Lzo1x();
  Modify(second, "data/units.tbl", UnitsTable(0), UnitsTable(1));
  Modify(second, "readme.txt", kReadmeOld, kReadmeNew);
  second.Add("var/kiv/update.ini", Bytes(Settings("1.2.7")));
  if (!second.WriteFile((root / "var/kiv/patch1.2.7.vlmr").string())) {
    throw std::runtime_error("cannot write patch1.2.7.vlmr");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: velmora-demo-packages OUT_DIR\n", stderr);
    return 2;
  }
  try {
    WriteDemo(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmora-demo-packages: %s\n", e.what());
    return 1;
  }
  return 0;
}
