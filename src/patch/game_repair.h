// Repairing an installed game from the store: only the pieces that the
// check found wanting are fetched, every one checked against the hash the
// publisher signed before it is written anywhere but the staging file, and
// the files are replaced all or nothing, as a format-2 package replaces
// them: built beside, flushed, renamed, the settings file last.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "patch/game_check.h"
#include "platform/system_error.h"

namespace velmora {

// Where the pieces come from: a release folder's packs, on a disk or on a
// web server.
class PieceSource {
 public:
  virtual ~PieceSource() = default;
  // Hands the bytes [offset, offset + length) of the pack to sink, in order
  // and in pieces of any size; a sink that returns false ends the fetch.
  // The problem in English, or nullopt once length bytes were handed on.
  virtual std::optional<std::string> Fetch(
      std::uint32_t pack, std::uint64_t offset, std::uint64_t length,
      const std::function<bool(std::span<const std::uint8_t>)>& sink) = 0;
};

// A release folder on a disk (its path ending in a separator).
class FolderPieceSource final : public PieceSource {
 public:
  explicit FolderPieceSource(std::string releaseDir) : m_releaseDir(std::move(releaseDir)) {}
  std::optional<std::string> Fetch(
      std::uint32_t pack, std::uint64_t offset, std::uint64_t length,
      const std::function<bool(std::span<const std::uint8_t>)>& sink) override;

 private:
  std::string m_releaseDir;
};

struct RepairError {
  enum class Kind {
    kNotAFile,     // a folder, link or device is where a file or a folder on its way belongs
    kFetchFailed,  // the store could not be read
    kBadPiece,     // a piece is not the block the manifest names
    kWriteFailed,  // a file could not be written (a full disk)
    kChanged,      // an installed file changed while it was repaired
  };
  Kind kind = Kind::kFetchFailed;
  std::string name;    // the Name concerned, where there is one
  std::string detail;  // English, for the command line
  platform::SystemError system;
};

struct RepairOptions {
  // The folder for the staging file of fetched pieces (ending in a
  // separator): the game's var/kiv/.
  std::string stagingDir;
  // Bytes fetched and built so far of the repair's total.
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
};

struct RepairSummary {
  std::uint64_t files = 0;          // files replaced
  std::uint64_t pieces = 0;         // pieces fetched
  std::uint64_t requests = 0;       // ranges asked of the source
  std::uint64_t fetchedBytes = 0;   // bytes the source handed on
};

// The staging file's name in stagingDir.
inline constexpr std::string_view kStagingFileName = "repair-pieces.vlmr-new";

// Repairs what report found below gameDir (ending in a separator) from
// source. Before anything else, removes report's leftovers. nullopt when
// every finding was replaced; otherwise nothing of the game changed.
std::optional<RepairError> RepairGame(const std::string& gameDir, const GameCheckReport& report,
                                      PieceSource& source, const RepairOptions& options,
                                      RepairSummary* summary);

}  // namespace velmora
