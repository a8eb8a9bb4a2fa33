// Checking an installed game against the manifest of its version: every
// listed file hashed block by block on every core, one manifest entry and
// a bounded queue of blocks in memory at a time, and the game folder walked
// beside the manifest in tree order for the files that no entry names.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "patch/manifest.h"
#include "platform/folder_walk.h"

namespace velmora {

// The suffix of what a cut-off repair or format-2 package leaves beside a
// file.
inline constexpr std::string_view kBuiltBesideSuffix = ".vlmr-new";

struct FileFinding {
  enum class State {
    kMissing,   // no entry of that name
    kDamaged,   // a file, of another size or content
    kNotAFile,  // a folder, a link or a device where the file belongs
  };
  ManifestEntry entry;
  State state = State::kMissing;
  platform::EntryKind kind = platform::EntryKind::kOther;  // for kNotAFile
  // For kDamaged of the right size: the blocks whose hash differs (empty:
  // every block is needed).
  std::vector<std::uint64_t> badBlocks;
  // It changed while it was hashed, also the second time.
  bool changing = false;
};

struct GameCheckReport {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::vector<FileFinding> findings;   // in tree order
  std::vector<std::string> unknown;    // Names no entry knows, in tree order
  std::vector<std::string> leftovers;  // files named ... + kBuiltBesideSuffix
};

struct GameCheckOptions {
  unsigned threads = 1;
  // Bytes hashed so far of the manifest's total; called on the calling
  // thread.
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
  // Names of the updater's own working files (the manifest it fetched),
  // never reported as unknown.
  std::vector<std::string> ownFiles;
};

// The path of a manifest Name below gameDir (which ends in a separator).
std::string GamePath(const std::string& gameDir, const std::string& name);

// Reads the manifest's entries through reader (its second pass) and checks
// each against the files below gameDir (ending in a separator). The error of
// the manifest when its second pass failed; *report is complete otherwise.
std::optional<ManifestError> CheckGame(const std::string& gameDir, ManifestReader& reader,
                                       const GameCheckOptions& options, GameCheckReport* report);

}  // namespace velmora
