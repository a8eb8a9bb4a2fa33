#include "run/update_run.h"

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

#include "install/game_folder.h"
#include "install/settings.h"
#include "run/patch_package.h"
#include "platform/file.h"

namespace velmora {

namespace {

// The build field of a PackedVersion holds 0 to 65535; a package with a
// higher build cannot be named from a version, so discovery stops here.
constexpr std::int32_t kHighestBuild = 0xFFFF;

}  // namespace

bool UpdateResult::UpdateEnabledAgain() const {
  switch (outcome) {
    case UpdateOutcome::kNoGameDirectory:
    case UpdateOutcome::kNoUpdateMode:
    case UpdateOutcome::kGameRunning:
    case UpdateOutcome::kPackageFailed:
    case UpdateOutcome::kDownloadFailed:
    case UpdateOutcome::kStoppedAtGap:
      // Once the missing package is there, the run can go on from the
      // version reached.
      return true;
    case UpdateOutcome::kNothingFound:
    case UpdateOutcome::kAllApplied:
      return false;
  }
  return false;
}

CUpdateRun::CUpdateRun(UpdateRequest request, PackageApplierPort& applier, RunningGameProbe& probe,
                       UpdateRunUser& user)
    : m_request(std::move(request)), m_applier(applier), m_probe(probe), m_user(user) {}

UpdateResult CUpdateRun::Run() {
  UpdateResult result;
  if (m_request.gameDir.empty()) {
    m_user.Tell(kNoGameDirectoryText);
    result.outcome = UpdateOutcome::kNoGameDirectory;
    return result;
  }
  if (m_request.mode < 0) {
    m_user.Tell(kNoUpdateModeText);
    result.outcome = UpdateOutcome::kNoUpdateMode;
    return result;
  }

  const GameFolder folder(m_request.gameDir);
  const PackedVersion installed = m_request.installed;
  const std::uint32_t major = installed.Major();
  const std::uint32_t minor = installed.Minor();
  // An original client has build 0, whatever the settings file says.
  const std::int32_t firstBuild =
      m_request.mode == kModeOriginal ? 1 : static_cast<std::int32_t>(installed.Build()) + 1;

  std::int32_t candidate = firstBuild;
  const std::optional<std::int32_t> planned =
      m_feed != nullptr ? m_feed->Plan(m_request.gameDir, installed, firstBuild) : std::nullopt;
  if (m_feed != nullptr && m_feed->Stopped()) {
    result.outcome = UpdateOutcome::kDownloadFailed;
    return result;
  }
  if (planned) {
    candidate = std::min(*planned, kHighestBuild) + 1;
  } else {
    m_feed = nullptr;
    while (candidate <= kHighestBuild &&
           platform::PathExists(folder.PackageLookupPath(major, minor, candidate))) {
      ++candidate;
    }
  }
  if (candidate < firstBuild) candidate = firstBuild;
  // candidate - 1 is at most 65535, so the build field holds it exactly.
  const PackedVersion lastVersion = installed.WithBuild(static_cast<std::uint32_t>(candidate - 1));
  result.lastVersion = lastVersion;

  for (const std::uint32_t build : folder.PackageBuildsAfter(major, minor, candidate)) {
    result.leftOut.push_back(PackageFileName(major, minor, build));
  }
  if (!result.leftOut.empty()) result.missing = PackageFileName(major, minor, candidate);

  if (candidate == firstBuild) {
    const std::string notFound = NoPackageFoundText(PackageFileName(major, minor, firstBuild));
    m_user.SetStatus(notFound, StatusDisplay::kKeepOnly);
    if (result.leftOut.empty()) {
      m_user.Tell(notFound);
      result.outcome = UpdateOutcome::kNothingFound;
    } else {
      m_user.Tell(GapText(result.missing, result.leftOut));
      result.outcome = UpdateOutcome::kStoppedAtGap;
    }
    return result;
  }

  const std::string gameDir = folder.DirectoryWithSeparator();
  const std::string packageDir = folder.PackageDirectory();

  m_user.Tell(kCheckGameNotRunningText);
  const bool gameRuns = m_probe.OpenMarkers();
  if (gameRuns) {
    // The markers stay open while the user reads why.
    m_user.Tell(kGameRunningText);
    m_probe.CloseMarkers();
    result.outcome = UpdateOutcome::kGameRunning;
    return result;
  }
  m_probe.CloseMarkers();
  if (m_feed != nullptr) m_feed->Start();

  const auto lastBuild = static_cast<std::int32_t>(lastVersion.Build());
  for (std::int32_t build = firstBuild; build <= lastBuild; ++build) {
    const PackageStep step{PackageFileName(major, minor, build),
                           installed.WithBuild(static_cast<std::uint32_t>(build)), packageDir,
                           gameDir};
    if (m_feed != nullptr && !m_feed->WaitFor(step)) {
      // The packages before it stay applied: the version they reached.
      if (result.lastApplied) ReadBack(result);
      // Stopped by the user, the run just ends; else it says what failed.
      if (!m_feed->Stopped()) {
        m_user.SetStatus(DownloadFailedStatus(step.name), StatusDisplay::kShow);
        m_user.Tell(DownloadFailedText(step.name));
      }
      result.outcome = UpdateOutcome::kDownloadFailed;
      return result;
    }
    if (m_feed != nullptr && m_targetRepair != nullptr) m_targetRepair->RepairTargets(step, m_user);
    m_user.SetStatus(UpdatingStatus(step.name), StatusDisplay::kShow);
    m_user.PackageStarting(step);

    bool applied = false;
    try {
      applied = m_applier.Apply(step, [this](std::uint64_t done, std::uint64_t total) {
        m_user.PackageProgress(done, total);
      });
    } catch (const std::bad_alloc&) {
      // A buffer the package needs cannot be had: this package fails, the
      // program goes on.
      applied = false;
    }
    if (!applied) {
      ReadBack(result);
      m_user.SetStatus(PackageFailedStatus(step.name), StatusDisplay::kShow);
      m_user.Tell(kUpdateFailedText);
      result.outcome = UpdateOutcome::kPackageFailed;
      return result;
    }
    result.lastApplied = step.version;
  }

  // The version the packages wrote, not the one their names promised: a
  // package that records another version than its own is seen at once.
  ReadBack(result);
  m_user.SetStatus(ReachedVersionStatus(result.installedAfter.value_or(lastVersion).ToDisplay()),
                   StatusDisplay::kShow);
  if (result.leftOut.empty()) {
    m_user.Tell(kUpdateSucceededText);
    result.outcome = UpdateOutcome::kAllApplied;
  } else {
    m_user.Tell(GapText(result.missing, result.leftOut));
    result.outcome = UpdateOutcome::kStoppedAtGap;
  }
  return result;
}

void CUpdateRun::ReadBack(UpdateResult& result) {
  result.installedAfter = ReadInstalledVersion(m_request.gameDir);
  if (result.installedAfter) m_user.InstalledVersionRead(*result.installedAfter);
}

bool CorePackageApplier::Apply(const PackageStep& step, const PackageProgressHook& progress) {
  CPatchPackage package(step, m_messages, m_options.WithProgress(progress));
  return package.Apply();
}

PresenceMarkerProbe::PresenceMarkerProbe() = default;
PresenceMarkerProbe::~PresenceMarkerProbe() = default;

bool PresenceMarkerProbe::OpenMarkers() {
  m_runner = platform::PresenceMarker::Open(kRunnerMarker);
  m_launcher = platform::PresenceMarker::Open(kLauncherMarker);
  return m_runner || m_launcher;
}

void PresenceMarkerProbe::CloseMarkers() {
  m_runner.reset();
  m_launcher.reset();
}

}  // namespace velmora
