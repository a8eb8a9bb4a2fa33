// The demo game, the one for trying the installer by hand
// (velmora-demo-packages, scripts/run-demo) and for the tests that need a
// publisher's packages on a game folder: a folder at version 1.2.5
// (var/kiv/update.ini) with two packages in var/kiv/. patch1.2.6.vlmr
// (bzip2) patches a config file, adds a map below folders that do not
// exist yet and records 1.2.6; patch1.2.7.vlmr (LZO1X) patches a table and
// the read-me with chunk lists computed from old and new content and
// records 1.2.7.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "patch/package_writer.h"

namespace velmora::demo {

// The settings file's content at version ("1.2.6").
std::string Settings(const char* version);

// The sections of patch1.2.6.vlmr before its settings file, for a test that
// puts more into the package: the settings file must come last.
void AddFilesOf126(PackageWriter& writer);

// The game files of the demo below root, at version 1.2.5, without the
// packages. Throws std::runtime_error naming a file that cannot be written.
void WriteDemoGameFiles(const std::filesystem::path& root);

struct DemoPackage {
  std::string fileName;  // "patch1.2.6.vlmr"
  ByteVector bytes;
};
// The demo's packages, unsigned, in the order they apply.
std::vector<DemoPackage> DemoPackages();

// WriteDemoGameFiles and the packages in var/kiv/.
void WriteDemoGame(const std::filesystem::path& root);

// Every game file once both packages are applied, by its Name, with its
// content.
std::map<std::string, std::string> UpdatedDemoGameFiles();

}  // namespace velmora::demo
