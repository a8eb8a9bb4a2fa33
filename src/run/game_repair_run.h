// The check and repair of an installed game, shared by the window's 修复
// button and `velmora-patch check` / `repair`: the installed version, the
// game's markers, the manifest of that version (from the release folder's
// address, or a file given offline), the check on every core and, when
// asked, the repair from the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "run/update_run.h"
#include "patch/game_repair.h"
#include "patch/signature.h"

namespace velmora {

struct GameRepairRequest {
  std::string gameDir;
  bool repair = false;
  // The release folder's address (http:// or https://); empty: offline,
  // with manifestFile.
  std::string feedUrl;
  std::string manifestFile;
  PublisherKeys keys;
  std::string game;
  unsigned threads = 1;
  // A certificate authority trusted besides the system's (a test's server).
  std::string extraCaFile;
};

class GameRepairUser {
 public:
  virtual ~GameRepairUser() = default;
  // A message the user must see; returns once the user has seen it.
  virtual void Tell(const std::string& text) = 0;
  // A new text of the patch-information line.
  virtual void SetStatus(const std::string& text) = 0;
  // How far the check or the repair has come; called often, on the run's
  // thread.
  virtual void Progress(std::uint64_t /*done*/, std::uint64_t /*total*/) {}
  // What went wrong in English, for the command line's diagnostics.
  virtual void Problem(const std::string& /*english*/) {}
};

enum class GameRepairOutcome {
  kNoVersion,
  kNoSource,
  kGameRunning,
  kNoManifest,
  kBadManifest,
  kAllRight,
  kDamaged,
  kRepaired,
  kRepairFailed,
};

struct GameRepairResult {
  GameRepairOutcome outcome = GameRepairOutcome::kNoVersion;
  GameCheckReport report;
  RepairSummary summary;
};

// Fetches a pack's ranges from a release folder on a web server.
class WebPieceSource final : public PieceSource {
 public:
  WebPieceSource(std::string releaseUrl, std::string extraCaFile);
  ~WebPieceSource() override;
  std::optional<std::string> Fetch(
      std::uint32_t pack, std::uint64_t offset, std::uint64_t length,
      const std::function<bool(std::span<const std::uint8_t>)>& sink) override;

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

// The release folder's address with one '/' at its end.
std::string ReleaseFolderUrl(const std::string& feedUrl);

// The TargetRepairPort of an update with a feed: the installed version's
// manifest and pieces from the same release folder.
class CStoreTargetRepair final : public TargetRepairPort {
 public:
  // request: the release folder, keys, game and threads (its game directory
  // and mode are the step's).
  explicit CStoreTargetRepair(GameRepairRequest request) : m_request(std::move(request)) {}
  void RepairTargets(const PackageStep& step, UpdateRunUser& user) override;

 private:
  GameRepairRequest m_request;
};

GameRepairResult RunGameRepair(const GameRepairRequest& request, RunningGameProbe& probe,
                               GameRepairUser& user);

}  // namespace velmora
