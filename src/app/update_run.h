// The update run: from the installed version and the update mode, find the
// consecutive packages in the game's var/kiv/, make sure the game does not
// run, and apply the packages in ascending order, stopping at the first
// that fails. The window's Update button (CUpdaterDlg::OnOK) and
// `velmora-patch update` run the same CUpdateRun; each hands it its own
// ports for applying a package, probing the game's markers and telling the
// user.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "install/packed_version.h"
#include "patch/signature.h"
#include "platform/message_box.h"
#include "platform/presence_marker.h"

namespace velmora {

// Presence markers of the running game, tested before any package is
// applied, in this order.
inline constexpr const char* kRunnerMarker = "KESTREL_GAME_VLMR_KIVRUNNER_2010";
inline constexpr const char* kLauncherMarker = "KESTREL_GAME_VLMR_LAUNCHER";

// What the user is told when a game directory's settings file gives no
// version.
inline constexpr const char* kNoVersionText =
    "你所选择的目录没找到版本信息，请确定在该目录的update.ini文件中有正确的版本信息！";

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
struct PackageStep {
  std::string name;  // the bare file name, such as patch1.2.6.vlmr
  PackedVersion version;
  std::string packageDir;  // ends in a separator
  std::string gameDir;     // ends in a separator
  bool operator==(const PackageStep&) const = default;
};

class PackageApplierPort {
 public:
  virtual ~PackageApplierPort() = default;
  // True only when the whole package was applied. The applier tells the
  // user its own failures. May throw std::bad_alloc, which fails the package.
  virtual bool Apply(const PackageStep& step) = 0;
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
  // step is applied next; applying can take long, and nothing else is
  // drawn meanwhile.
  virtual void PackageStarting(const PackageStep& step) = 0;
  // How far the package being applied has come, in bytes of its body. The
  // applier does not report it yet; this is where it will.
  virtual void PackageProgress(std::uint64_t /*done*/, std::uint64_t /*total*/) {}
};

// The outcomes of a run, in the order of the steps that end them.
enum class UpdateOutcome {
  kNoGameDirectory,
  kNoUpdateMode,
  kNothingFound,
  kGameRunning,
  kPackageFailed,
  kAllApplied,
};

struct UpdateResult {
  UpdateOutcome outcome = UpdateOutcome::kNoGameDirectory;
  // The installed version with the build of the last consecutive package
  // found; set once discovery has run.
  std::optional<PackedVersion> lastVersion;
  // The version of the last package applied; nullopt when none was.
  std::optional<PackedVersion> lastApplied;

  // Whether the Update button is enabled again after this outcome.
  bool UpdateEnabledAgain() const;
};

class CUpdateRun {
 public:
  CUpdateRun(UpdateRequest request, PackageApplierPort& applier, RunningGameProbe& probe,
             UpdateRunUser& user);

  UpdateResult Run();

 private:
  UpdateRequest m_request;
  PackageApplierPort& m_applier;
  RunningGameProbe& m_probe;
  UpdateRunUser& m_user;
};

// The applier of the patch core: a CPatchPackage for the step, whose own
// messages go to messages. With keys, it applies only packages signed by
// one of them.
class CorePackageApplier final : public PackageApplierPort {
 public:
  explicit CorePackageApplier(MessageBoxSink& messages, PublisherKeys keys = {})
      : m_messages(messages), m_keys(std::move(keys)) {}
  bool Apply(const PackageStep& step) override;

 private:
  MessageBoxSink& m_messages;
  PublisherKeys m_keys;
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
