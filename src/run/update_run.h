// The update run: from the installed version and the update mode, find the
// consecutive packages in the game's var/kiv/, make sure the game does not
// run, and apply the packages in ascending order, stopping at the first
// that fails. The window's Update button (CUpdaterDlg::OnOK) and
// `velmora-patch update` run the same CUpdateRun; each hands it its own
// ports for applying a package, probing the game's markers and telling the
// user.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "run/player_texts.h"
#include "install/packed_version.h"
#include "patch/apply_options.h"
#include "run/message_box.h"
#include "platform/presence_marker.h"

namespace velmora {

// Presence markers of the running game, tested before any package is
// applied, in this order.
inline constexpr const char* kRunnerMarker = "KESTREL_GAME_VLMR_KIVRUNNER_2010";
inline constexpr const char* kLauncherMarker = "KESTREL_GAME_VLMR_LAUNCHER";

// The update modes of the window's radio buttons; a negative mode means
// that none is chosen.
inline constexpr std::int32_t kModeOriginal = 0;  // an original client: build 0
inline constexpr std::int32_t kModePatched = 1;

struct UpdateRequest {
  std::string gameDir;      // empty: no directory chosen
  PackedVersion installed;  // read from gameDir's settings file
  std::int32_t mode = kModePatched;
};

// One package as the run hands it to the applier.
using PackageStep = PackageTarget;

class PackageApplierPort {
 public:
  virtual ~PackageApplierPort() = default;
  // True only when the whole package was applied. The applier tells the
  // user its own failures. May throw std::bad_alloc, which fails the package.
  // progress, when set, is called during Apply on the calling thread as
  // far as the applier can tell (a bzip2 body, not an LZO one).
  virtual bool Apply(const PackageStep& step, const PackageProgressHook& progress) = 0;
};

class RunningGameProbe {
 public:
  virtual ~RunningGameProbe() = default;
  // Tries to open the markers of the game's runner and launcher; true when
  // either exists. What was opened stays open until CloseMarkers.
  virtual bool OpenMarkers() = 0;
  virtual void CloseMarkers() = 0;
};

enum class StatusDisplay {
  kShow,      // the patch-information line shows the text at once
  kKeepOnly,  // the text is kept for the line but not shown
};

class UpdateRunUser {
 public:
  virtual ~UpdateRunUser() = default;
  // A message the user must see; returns once the user has seen it.
  virtual void Tell(const std::string& text) = 0;
  // A new text of the patch-information line.
  virtual void SetStatus(const std::string& text, StatusDisplay display) = 0;
  // step is applied next; applying can take long.
  virtual void PackageStarting(const PackageStep& step) = 0;
  // How far the package being applied has come, as the applier reports it
  // (PackageProgressHook), from inside the applier's work and on the thread
  // that applies (the window applies on a work thread of its own).
  virtual void PackageProgress(std::uint64_t /*done*/, std::uint64_t /*total*/) {}
  // The settings file was read back after packages were applied: the
  // version the game has now, told before the status and the closing box.
  virtual void InstalledVersionRead(PackedVersion /*version*/) {}
};

// Packages that a release feed provides besides those the player put into
// var/kiv/ (feed_update.h). The run asks it before it looks for packages,
// and waits for each package it provides before applying it.
class PackageFeedPort {
 public:
  virtual ~PackageFeedPort() = default;
  // Reads the feed: the last build of the consecutive packages from
  // firstBuild on that are in var/kiv/ or can be downloaded; nullopt when
  // the feed cannot be used, and then the port has told the user why and
  // the run looks at var/kiv/ alone.
  virtual std::optional<std::int32_t> Plan(const std::string& gameDir, PackedVersion installed,
                                           std::int32_t firstBuild) = 0;
  // Starts fetching what Plan found missing, in order, in the background.
  virtual void Start() = 0;
  // Returns once step's package is complete in var/kiv/ (true), or could
  // not be had (false).
  virtual bool WaitFor(const PackageStep& step) = 0;
  // True once the user stopped the downloads: the run ends where it stands.
  virtual bool Stopped() const = 0;
};

// With a feed: before a package is applied, mends the files its delta
// sections expect in another version than they are, from the store of the
// release folder, so that the package does not stop there. It tells the
// user what it mended; what it cannot mend the applier refuses as before.
class TargetRepairPort {
 public:
  virtual ~TargetRepairPort() = default;
  virtual void RepairTargets(const PackageStep& step, UpdateRunUser& user) = 0;
};

// The outcomes of a run, in the order of the steps that end them.
enum class UpdateOutcome {
  kNoGameDirectory,
  kNoUpdateMode,
  kNothingFound,
  kGameRunning,
  kPackageFailed,
  kDownloadFailed,
  kAllApplied,
  // A package is missing and packages after it were found: those before
  // the gap (if any) are applied, those after it are left.
  kStoppedAtGap,
};

struct UpdateResult {
  UpdateOutcome outcome = UpdateOutcome::kNoGameDirectory;
  // The installed version with the build of the last consecutive package
  // found; set once discovery has run.
  std::optional<PackedVersion> lastVersion;
  // The version of the last package applied; nullopt when none was.
  std::optional<PackedVersion> lastApplied;
  // The version the settings file records once packages were applied (or
  // one failed), read back: what the game has really reached, whatever the
  // packages claimed. nullopt when no package was attempted or the file
  // cannot be read.
  std::optional<PackedVersion> installedAfter;
  // kStoppedAtGap: the missing package and those found after it.
  std::string missing;
  std::vector<std::string> leftOut;

  // Whether the Update button is enabled again after this outcome.
  bool UpdateEnabledAgain() const;
};

class CUpdateRun {
 public:
  CUpdateRun(UpdateRequest request, PackageApplierPort& applier, RunningGameProbe& probe,
             UpdateRunUser& user);

  // Packages from a release feed besides var/kiv/'s; none by default.
  void SetFeed(PackageFeedPort* feed) { m_feed = feed; }
  // Used only while the feed is: an update without one refuses a delta's
  // target in another version, as it always has.
  void SetTargetRepair(TargetRepairPort* repair) { m_targetRepair = repair; }

  UpdateResult Run();

 private:
  // After packages were applied: the settings file read again.
  void ReadBack(UpdateResult& result);

  PackageFeedPort* m_feed = nullptr;
  TargetRepairPort* m_targetRepair = nullptr;
  UpdateRequest m_request;
  PackageApplierPort& m_applier;
  RunningGameProbe& m_probe;
  UpdateRunUser& m_user;
};

// The applier of the patch core: a CPatchPackage made from the step, whose own
// messages go to messages, applying with options and reporting the
// decoder's progress to the run.
class CorePackageApplier final : public PackageApplierPort {
 public:
  CorePackageApplier(MessageBoxSink& messages, const ApplyOptions& options)
      : m_messages(messages), m_options(options) {}
  bool Apply(const PackageStep& step, const PackageProgressHook& progress) override;

 private:
  MessageBoxSink& m_messages;
  ApplyOptions m_options;
};

// The game's real presence markers: both are opened before either result
// is looked at.
class PresenceMarkerProbe final : public RunningGameProbe {
 public:
  PresenceMarkerProbe();
  ~PresenceMarkerProbe() override;
  bool OpenMarkers() override;
  void CloseMarkers() override;

 private:
  std::unique_ptr<platform::PresenceMarker> m_runner;
  std::unique_ptr<platform::PresenceMarker> m_launcher;
};

}  // namespace velmora
