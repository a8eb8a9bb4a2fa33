/*
 * Repairs a game in stages, so that nothing listed in it is replaced until all replacements are
 * ready. The pieces needed by the findings are fetched once each into a staging file and checked
 * there. Each file is then built whole beside its target, from those pieces and from the installed
 * blocks that were right, and its full hash is compared. After a joint flush the built files are
 * put in place one after another. An earlier error returns with the listed files as they were, and
 * the temporaries are removed by their owners' destructors.
 */
#include "patch/game_repair.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "install/game_folder.h"
#include "install/release_folder.h"
#include "patch/store_pack.h"
#include "platform/file.h"

namespace velmora {

std::optional<std::string> FolderPieceSource::Fetch(
    std::uint32_t pack, std::uint64_t offset, std::uint64_t length,
    const std::function<bool(std::span<const std::uint8_t>)>& sink) {
  const std::string path =
      m_releaseDir + platform::SystemSeparators(std::string(kStoreFolder) + PackFileName(pack));
  platform::SystemError error;
  const std::unique_ptr<platform::ReadAtFile> file = platform::ReadAtFile::Open(path, &error);
  if (!file) return PackFileName(pack) + ": cannot be opened: " + platform::SystemErrorText(error);
  std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
  std::uint64_t done = 0;
  while (done < length) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
    const std::size_t got = file->ReadAt(offset + done, buffer.data(), want);
    // Fewer bytes than asked for are accepted and the loop goes on from there; only a read of
    // nothing ends it.
    if (got == 0) return PackFileName(pack) + ": ends before the range does";
    if (!sink(std::span<const std::uint8_t>(buffer.data(), got))) return "cut off";
    done += got;
  }
  return std::nullopt;
}

namespace {

using PieceKey = std::pair<std::uint32_t, std::uint64_t>;  // pack, offset

// A run of pieces that lie next to each other in one pack: one request.
struct PieceRun {
  std::uint32_t pack = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Runs no longer than this, so that one lost connection costs little.
constexpr std::uint64_t kLongestRun = std::uint64_t{64} << 20;

// The blocks of a finding that must come from the store.
std::vector<std::uint64_t> NeededBlocks(const FileFinding& finding) {
  // Only a damaged file of the right size has a list of bad blocks. A missing file, a link or a
  // file of another size needs all of them. The answer depends on the finding alone, so the
  // fetching and the building below agree on it.
  if (finding.state == FileFinding::State::kDamaged && !finding.badBlocks.empty()) {
    return finding.badBlocks;
  }
  std::vector<std::uint64_t> all(finding.entry.blocks.size());
  for (std::uint64_t i = 0; i < all.size(); ++i) all[i] = i;
  return all;
}

RepairError WriteFailure(const std::string& name, const std::string& path,
                         platform::SystemError system) {
  return {RepairError::Kind::kWriteFailed, name, path + ": " + platform::SystemErrorText(system),
          system};
}

// Removes the files it was given when it ends, unless kept.
class BuiltFiles {
 public:
  ~BuiltFiles() {
    // Also runs on each early return, so an error leaves no scratch file behind.
    for (const std::string& path : m_paths) platform::RemoveFile(path);
  }
  void Add(const std::string& path) { m_paths.push_back(path); }
  void Keep() { m_paths.clear(); }

 private:
  std::vector<std::string> m_paths;
};

// Makes the folders on the way to path (after the gameDir's length) and
// checks that each is a folder, not a link that leads elsewhere.
bool FoldersOnTheWay(const std::string& path, std::size_t start) {
  // The place of each separator after start, which must be the length of gameDir with its own
  // separator. For /g/a/b/f and start 3 these are 4 and 6, so /g/a and /g/a/b are made and
  // checked. A file directly in gameDir has none and passes.
  std::vector<std::size_t> ends;
  for (std::size_t at = start; at < path.size(); ++at) {
    if (path[at] == '/' || (platform::DirectorySeparator() == '\\' && path[at] == '\\')) {
      ends.push_back(at);
    }
  }
  platform::CreateDirectoriesOnTheWay(path.substr(0, start), path, ends);
  // The status decides, not the creation: a link or a file in a folder's place is refused, as
  // writing through a link could land outside the game.
  for (std::size_t end : ends) {
    const auto status = platform::StatusOf(path.substr(0, end));
    if (!status || status->kind != platform::EntryKind::kFolder) return false;
  }
  return true;
}

}  // namespace

std::optional<RepairError> RepairGame(const std::string& gameDir, const GameCheckReport& report,
                                      PieceSource& source, const RepairOptions& options,
                                      RepairSummary* summary) {
  *summary = {};
  // Done before the room on the disk is measured, so what they took up is available again, and
  // done even when there is nothing to repair.
  for (const std::string& leftover : report.leftovers) {
    platform::RemoveFile(GamePath(gameDir, leftover));
  }
  // A folder or device may hold what the player keeps there: never
  // replaced. A link is replaced itself, never what it leads to.
  for (const FileFinding& finding : report.findings) {
    if (finding.state == FileFinding::State::kNotAFile &&
        finding.kind != platform::EntryKind::kLink) {
      return RepairError{RepairError::Kind::kNotAFile, finding.entry.name, "not a file", {}};
    }
  }
  if (report.findings.empty()) return std::nullopt;

  // Every piece once, in store order, then the runs they make.
  std::map<PieceKey, PieceRef> pieces;
  std::uint64_t buildBytes = 0;
  for (const FileFinding& finding : report.findings) {
    // The whole size, even for one bad block, because the file is built anew in full.
    buildBytes += finding.entry.size;
    for (std::uint64_t block : NeededBlocks(finding)) {
      const PieceRef& piece = finding.entry.blocks[block];
      // A piece that several blocks or files share has one key; emplace keeps the first and it is
      // fetched once.
      pieces.emplace(PieceKey{piece.pack, piece.offset}, piece);
    }
  }
  std::vector<PieceRun> runs;
  std::uint64_t fetchBytes = 0;
  for (const auto& [key, piece] : pieces) {
    fetchBytes += piece.storedLength;
    // The map is ordered by pack and offset, so neighbours follow each other. Pieces at 0 (100
    // bytes), 100 (50) and 200 (10) make two runs: 150 bytes from 0, and 10 from 200. A piece
    // longer than the limit still gets a run of its own.
    if (!runs.empty() && runs.back().pack == piece.pack &&
        runs.back().offset + runs.back().length == piece.offset &&
        runs.back().length + piece.storedLength <= kLongestRun) {
      runs.back().length += piece.storedLength;
    } else {
      runs.push_back({piece.pack, piece.offset, piece.storedLength});
    }
  }
  const std::uint64_t total = fetchBytes + buildBytes;
  std::uint64_t done = 0;
  auto progress = [&] {
    if (options.progress) options.progress(done, total);
  };

  // The staging file and all the built files exist together until the first is placed, so the disk
  // must hold their sum; the staging file is counted as if it lay there too. Where the free space
  // is unknown, the repair goes ahead.
  if (const std::optional<std::uint64_t> room = platform::FreeSpace(gameDir);
      room && *room < total) {
    const std::string& first = report.findings.front().entry.name;
    return RepairError{RepairError::Kind::kWriteFailed, first, "not enough room on the disk", {}};
  }

  // The pieces, fetched into the staging file and checked there.
  BuiltFiles built;
  const std::string stagingPath = options.stagingDir + std::string(kStagingFileName);
  built.Add(stagingPath);
  std::map<PieceKey, std::uint64_t> staged;  // where each piece lies in the staging file
  {
    platform::SystemError error;
    // Only a scratch file: what it holds is checked before use, and it is
    // never put in anyone's place.
    std::unique_ptr<platform::File> staging =
        platform::File::Open(stagingPath, platform::File::Mode::kWrite, &error);
    if (!staging) return WriteFailure(report.findings.front().entry.name, stagingPath, error);
    bool writeFailed = false;
    for (const PieceRun& run : runs) {
      ++summary->requests;
      std::uint64_t got = 0;
      const std::optional<std::string> problem =
          source.Fetch(run.pack, run.offset, run.length, [&](std::span<const std::uint8_t> bytes) {
            // More bytes than the run holds would shift the pieces that follow in the staging
            // file.
            if (got + bytes.size() > run.length) return false;
            if (!staging->Write(bytes.data(), bytes.size())) {
              writeFailed = true;
              return false;
            }
            got += bytes.size();
            done += bytes.size();
            progress();
            return true;
          });
      // Asked first: the source sees only that the sink refused, and would report a full disk as a
      // failed fetch.
      if (writeFailed) {
        return WriteFailure(report.findings.front().entry.name, stagingPath, staging->LastError());
      }
      // A run that came short is an error even when the source reports none, since later offsets
      // assume full runs.
      if (problem || got != run.length) {
        return RepairError{RepairError::Kind::kFetchFailed,
                           "",
                           problem.value_or(PackFileName(run.pack) + ": the range came short"),
                           {}};
      }
      summary->fetchedBytes += got;
    }
    if (!staging->Close()) {
      return WriteFailure(report.findings.front().entry.name, stagingPath, staging->LastError());
    }
    // The runs were written in this same map order and without the gaps between them, so a running
    // sum gives each place. Pieces at 0 (100 bytes), 100 (50) and 200 (10) in the pack lie at 0,
    // 100 and 150 here.
    std::uint64_t at = 0;
    for (const auto& [key, piece] : pieces) {
      staged[key] = at;
      at += piece.storedLength;
    }
  }
  const std::unique_ptr<platform::ReadAtFile> stagingFile = platform::ReadAtFile::Open(stagingPath);
  if (!stagingFile) {
    return WriteFailure(report.findings.front().entry.name, stagingPath, {});
  }
  // Every piece checked once before any file is built from it.
  std::vector<std::uint8_t> stored;
  // The decoded bytes of the latest block, overwritten by each readPiece and used by the build
  // loop right after.
  std::vector<std::uint8_t> block;
  // The decoded length of each piece, which follows from the block's place in its file.
  std::map<PieceKey, std::uint32_t> blockLengths;
  for (const FileFinding& finding : report.findings) {
    for (std::uint64_t index : NeededBlocks(finding)) {
      const PieceRef& piece = finding.entry.blocks[index];
      blockLengths.emplace(PieceKey{piece.pack, piece.offset},
                           BlockLengthOf(finding.entry.size, index));
    }
  }
  // Leaves the decoded piece in block and returns the problem, if any. Only for pieces that were
  // fetched: staged[key] would give an unknown key the place 0.
  auto readPiece = [&](const PieceRef& piece, std::uint32_t length) -> std::optional<std::string> {
    stored.resize(piece.storedLength);
    const PieceKey key{piece.pack, piece.offset};
    if (stagingFile->ReadAt(staged[key], stored.data(), stored.size()) != stored.size()) {
      return "the staging file cannot be read";
    }
    return DecodePiece(stored, length, piece.hash, &block);
  };
  for (const auto& [key, piece] : pieces) {
    if (auto problem = readPiece(piece, blockLengths[key])) {
      // No file is named, since several may share the piece.
      return RepairError{
          RepairError::Kind::kBadPiece,
          "",
          PackFileName(piece.pack) + " at " + std::to_string(piece.offset) + ": " + *problem,
          {}};
    }
    ++summary->pieces;
  }

  // Each file built beside itself, checked whole and flushed.
  std::vector<std::uint8_t> buffer;
  // Each removed again unless it was put in place.
  std::vector<std::unique_ptr<platform::StagedFile>> builtFiles;
  // Held apart so that it can go to the end of the list, wherever the manifest names it.
  std::unique_ptr<platform::StagedFile> builtSettings;
  std::vector<std::string> temporaries;
  for (const FileFinding& finding : report.findings) {
    const ManifestEntry& entry = finding.entry;
    const std::string target = GamePath(gameDir, entry.name);
    const std::string temporary = target + std::string(kBuiltBesideSuffix);
    if (!FoldersOnTheWay(target, gameDir.size())) {
      return RepairError{
          RepairError::Kind::kNotAFile, entry.name, "a folder on its way is not one", {}};
    }
    platform::SystemError error;
    std::unique_ptr<platform::StagedFile> out =
        platform::StagedFile::Create(temporary, target, &error);
    if (!out) return WriteFailure(entry.name, temporary, error);
    const std::vector<std::uint64_t> needed = NeededBlocks(finding);
    std::set<std::uint64_t> fetched(needed.begin(), needed.end());
    // Lives for this finding only, so the installed file is closed again before anything is placed
    // over it.
    std::unique_ptr<platform::ReadAtFile> installed;
    // With three blocks and only block 1 bad, blocks 0 and 2 are read from here. If it cannot be
    // opened, the first kept block reports the file as changed.
    if (fetched.size() < entry.blocks.size()) installed = platform::ReadAtFile::Open(target);
    ContentHash whole;
    for (std::uint64_t index = 0; index < entry.blocks.size(); ++index) {
      const std::uint32_t length = BlockLengthOf(entry.size, index);
      const PieceRef& piece = entry.blocks[index];
      if (fetched.contains(index)) {
        if (auto problem = readPiece(piece, length)) {
          return RepairError{RepairError::Kind::kBadPiece, entry.name, *problem, {}};
        }
      } else {
        // A block the check found right, kept from the installed file: it
        // must still be right now.
        block.resize(length);
        if (!installed ||
            installed->ReadAt(index * manifest::kBlockSize, block.data(), length) != length ||
            ContentHash::Of(block) != piece.hash) {
          return RepairError{
              RepairError::Kind::kChanged, entry.name, "changed while it was repaired", {}};
        }
      }
      whole.Update(block);
      if (!out->Content().Write(block.data(), block.size())) {
        return WriteFailure(entry.name, temporary, out->Content().LastError());
      }
      done += length;
      progress();
    }
    // The blocks were checked one by one; this checks that together, in this order, they are the
    // file the entry describes.
    if (whole.Final() != entry.hash) {
      return RepairError{
          RepairError::Kind::kBadPiece, entry.name, "the whole file's hash differs", {}};
    }
    if (!out->Finish(&error)) return WriteFailure(entry.name, temporary, error);
    temporaries.push_back(temporary);
    if (GameFolder::IsSettingsFileName(entry.name)) {
      builtSettings = std::move(out);
    } else {
      builtFiles.push_back(std::move(out));
    }
  }
  {
    std::string failed;
    platform::SystemError error;
    // Flushed before the first is placed: otherwise a power cut could leave a file under its final
    // name whose content never reached the disk.
    if (!platform::SyncPaths(temporaries, &failed, &error)) return WriteFailure("", failed, error);
  }

  // Only now is anything of the game replaced; the settings file last.
  if (builtSettings) builtFiles.push_back(std::move(builtSettings));
  std::set<std::string> folders;
  for (const std::unique_ptr<platform::StagedFile>& file : builtFiles) {
    platform::SystemError error;
    // A failure here leaves the files already placed as they are; those not yet placed are removed
    // with builtFiles.
    if (!file->Place(&error)) return WriteFailure("", file->Destination(), error);
    ++summary->files;
    const std::string& to = file->Destination();
    const std::size_t cut = to.find_last_of(platform::DirectorySeparator() == '\\' ? "/\\" : "/");
    if (cut != std::string::npos) folders.insert(to.substr(0, cut));
  }
  // On many file systems a rename lasts through a power cut only once its folder is flushed; the
  // set does this once per folder.
  for (const std::string& folder : folders) platform::SyncDirectory(folder);
  return std::nullopt;
}

}  // namespace velmora
