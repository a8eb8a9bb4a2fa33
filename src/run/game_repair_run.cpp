/*
 * Checks an installed game against the manifest of its version and repairs what differs with
 * pieces from a release folder; before an update step it also restores delta targets that match
 * neither side of the step. Both paths run alike: the version names the manifest, a reader opens
 * it with the keys, game and version it must fit, the differing files become a report, and
 * RepairGame works through that report from a piece source. Web transfers pass through RangeSink,
 * which holds them to the range asked for. A fetched manifest lives as a .part file until the run
 * returns.
 */
#include "run/game_repair_run.h"

#include <algorithm>
#include <memory>
#include <set>

#include "run/player_texts.h"
#include "install/game_folder.h"
#include "install/release_folder.h"
#include "install/settings.h"
#include "patch/package_error.h"
#include "platform/download.h"
#include "patch/format2/layout.h"
#include "patch/format2/reader.h"
#include "patch/package2_apply.h"
#include "platform/file.h"
#include "platform/folder_walk.h"

namespace velmora {

// An address that already ends in '/' comes back unchanged, so passing one through twice does no
// harm.
std::string ReleaseFolderUrl(const std::string& feedUrl) {
  if (!feedUrl.empty() && feedUrl.back() == '/') return feedUrl;
  return feedUrl + "/";
}

namespace {

// Hands on at most the bytes wanted, from where they were asked for.
class RangeSink final : public platform::DownloadSink {
 public:
  RangeSink(std::uint64_t from, std::uint64_t length,
            const std::function<bool(std::span<const std::uint8_t>)>& sink)
      : m_from(from), m_length(length), m_sink(sink) {}

  // False refuses the answer before a byte is handed on: asked from 1200, a server that starts at
  // 0 would otherwise put wrong bytes into the piece.
  bool Start(const platform::DownloadStart& start) override {
    // A server that ignores ranges answers with the whole file: good only
    // where the range starts at its beginning.
    return start.offset == m_from;
  }
  bool Write(const void* data, std::size_t size) override {
    // With a length of 300 and 250 bytes got, a block of 100 gives take = 50: the sink sees those
    // 50, and the false below ends the transfer because more came than was wanted.
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(size, m_length - m_got));
    if (take > 0 && !m_sink(std::span(static_cast<const std::uint8_t*>(data), take))) {
      // Tells a refusal by the receiver from a stop at the range's end, since Write returns false
      // for both. The refused block is not counted in m_got.
      m_refused = true;
      return false;
    }
    m_got += take;
    return take == size;
  }

  std::uint64_t Got() const { return m_got; }
  bool Refused() const { return m_refused; }

 private:
  std::uint64_t m_from;
  std::uint64_t m_length;
  std::function<bool(std::span<const std::uint8_t>)> m_sink;
  std::uint64_t m_got = 0;
  bool m_refused = false;
};

// A downloaded file that is removed when the run ends.
class FetchedFile {
 public:
  // Make this before the reader of the same file: locals are destroyed in reverse order, so the
  // reader is gone before the file is removed, which Windows may otherwise refuse.
  explicit FetchedFile(std::string path) : m_path(std::move(path)) {}
  ~FetchedFile() { platform::RemoveFile(m_path); }
  FetchedFile(const FetchedFile&) = delete;
  FetchedFile& operator=(const FetchedFile&) = delete;
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

// The largest manifest fetched: a tree of several million files.
constexpr std::uint64_t kLongestManifest = std::uint64_t{1} << 30;

// Fetches url from its first byte into path; nothing on success, otherwise the English reason. A
// failure can leave a partial file behind, which the caller's FetchedFile removes.
std::optional<std::string> Download(const std::string& url, const std::string& path,
                                    const std::string& caFile) {
  const std::unique_ptr<platform::File> out =
      platform::File::Open(path, platform::File::Mode::kWrite);
  if (!out) return path + ": cannot be created";
  std::uint64_t got = 0;
  bool writeFailed = false;
  RangeSink sink(0, kLongestManifest, [&](std::span<const std::uint8_t> bytes) {
    if (!out->Write(bytes.data(), bytes.size())) {
      writeFailed = true;
      return false;
    }
    got += bytes.size();
    return true;
  });
  platform::Downloader downloader;
  platform::DownloadRequest request;
  request.url = url;
  request.extraCaFile = caFile;
  const platform::DownloadResult result = downloader.Get(request, sink);
  // Asked before the transfer's outcome, because a failed write also stops the transfer and the
  // disk is then the real reason. Close counts too, as it can be where a write error first shows.
  if (writeFailed || !out->Close()) return path + ": cannot be written";
  if (result.outcome != platform::DownloadOutcome::kDone) {
    std::string text = url + ": " + platform::DownloadOutcomeText(result.outcome);
    if (result.httpStatus != 0) text += " (HTTP " + std::to_string(result.httpStatus) + ")";
    return text;
  }
  return std::nullopt;
}

}  // namespace

// One downloader serves all Fetch calls of a source.
struct WebPieceSource::State {
  std::string releaseUrl;
  std::string caFile;
  platform::Downloader downloader;
};

WebPieceSource::WebPieceSource(std::string releaseUrl, std::string extraCaFile)
    : m_state(std::make_unique<State>()) {
  m_state->releaseUrl = ReleaseFolderUrl(releaseUrl);
  m_state->caFile = std::move(extraCaFile);
}

// Defined here because unique_ptr needs the complete State to destroy it, and the header only
// declares that type.
WebPieceSource::~WebPieceSource() = default;

// Hands the range to sink in order and without repeats, over up to three requests. For offset 1000
// and length 500, a connection cut after 200 bytes leads to a second request from 1200 for 300.
std::optional<std::string> WebPieceSource::Fetch(
    std::uint32_t pack, std::uint64_t offset, std::uint64_t length,
    const std::function<bool(std::span<const std::uint8_t>)>& sink) {
  const std::string url = m_state->releaseUrl + std::string(kStoreFolder) + PackFileName(pack);
  std::uint64_t done = 0;
  std::string validator;
  std::string problem;
  // A cut connection is taken up where it stopped, a few times.
  for (int attempt = 0; attempt < 3 && done < length; ++attempt) {
    platform::DownloadRequest request;
    request.url = url;
    request.from = offset + done;
    request.length = length - done;
    request.extraCaFile = m_state->caFile;
    RangeSink range(request.from, request.length, sink);
    const platform::DownloadResult result = m_state->downloader.Get(request, range);
    done += range.Got();
    // The receiver wants no more, so another attempt would be pointless.
    if (range.Refused()) return "cut off";
    // Tested before the outcome: RangeSink may have ended the transfer itself on surplus bytes,
    // and the range is complete all the same.
    if (done == length) return std::nullopt;
    problem = url + ": " + platform::DownloadOutcomeText(result.outcome);
    if (result.httpStatus != 0) problem += " (HTTP " + std::to_string(result.httpStatus) + ")";
    // Other outcomes end the attempts at once; a cut or a timeout is worth resuming from done.
    if (result.outcome != platform::DownloadOutcome::kCut &&
        result.outcome != platform::DownloadOutcome::kTimedOut) {
      break;
    }
  }
  return problem;
}

// A best effort without a result: each failure returns quietly, and the user hears of files only
// after RepairGame has succeeded. Build 0 is left out because the manifest needed is that of the
// build before, and build - 1 would wrap around.
void CStoreTargetRepair::RepairTargets(const PackageStep& step, UpdateRunUser& user) {
  const std::string packagePath = step.packageDir + step.name;
  if (!IsPackage2File(packagePath) || step.version.Build() == 0) return;
  // The delta targets that are neither the version before nor after.
  std::set<std::string> wrong;
  const Package2Inspection inspection = InspectPackage2(packagePath, step.name);
  std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
  for (const InspectedSection2& inspected : inspection.sections) {
    const Section2& section = inspected.section;
    if (section.tag != package2::kTagDelta) continue;
    const std::string path = step.gameDir + platform::SystemSeparators(section.name);
    const std::optional<platform::PathStatus> status = platform::StatusOf(path);
    bool right = false;
    if (status && status->kind == platform::EntryKind::kFile &&
        (status->size == section.oldSize || status->size == section.newSize)) {
      // Reached only when the size fits one of the two versions; a file of another size is wrong
      // without being read.
      if (const auto file = platform::ReadAtFile::Open(path)) {
        ContentHash hash;
        std::uint64_t at = 0;
        std::size_t got = 0;
        while ((got = file->ReadAt(at, buffer.data(), buffer.size())) > 0) {
          hash.Update(std::span<const std::uint8_t>(buffer.data(), got));
          at += got;
        }
        const ContentHashValue value = hash.Final();
        // Size and hash must belong to the same version. A target that already has the new content
        // is right as well, so it is not set back to the old one.
        right = (at == section.oldSize &&
                 std::equal(value.begin(), value.end(), section.oldHash.begin())) ||
                (at == section.newSize &&
                 std::equal(value.begin(), value.end(), section.newHash.begin()));
      }
    }
    if (!right) wrong.insert(section.name);
  }
  if (wrong.empty()) return;

  // The files are restored to the state the delta starts from: for a step to build 7, the manifest
  // of build 6.
  const PackedVersion before = step.version.WithBuild(step.version.Build() - 1);
  const std::string kivDir = platform::SystemSeparators(step.packageDir);
  FetchedFile fetched(kivDir + ManifestFileName(before) + ".part");
  if (Download(ReleaseFolderUrl(m_request.feedUrl) + ManifestFileName(before), fetched.Path(),
               m_request.extraCaFile)) {
    return;
  }
  ManifestError error;
  const std::unique_ptr<ManifestReader> reader =
      ManifestReader::Open(fetched.Path(), m_request.keys, m_request.game, before, &error);
  if (!reader) return;
  GameCheckReport report;
  ManifestEntry entry;
  while (reader->Next(&entry)) {
    if (!wrong.contains(entry.name)) continue;
    FileFinding finding;
    finding.entry = entry;
    finding.state = FileFinding::State::kDamaged;
    report.findings.push_back(std::move(finding));
  }
  // Next also stops on a read error, so a report gathered from part of a manifest is dropped
  // rather than repaired from.
  if (reader->Error() || report.findings.empty()) return;
  WebPieceSource source(m_request.feedUrl, m_request.extraCaFile);
  RepairOptions options;
  options.stagingDir = kivDir;
  RepairSummary summary;
  if (RepairGame(step.gameDir, report, source, options, &summary)) return;
  for (const FileFinding& finding : report.findings) {
    user.Tell(RepairedBeforeUpdateText(finding.entry.name));
  }
}

GameRepairResult RunGameRepair(const GameRepairRequest& request, RunningGameProbe& probe,
                               GameRepairUser& user) {
  GameRepairResult result;
  const std::optional<PackedVersion> installed = ReadInstalledVersion(request.gameDir);
  if (!installed) {
    user.Tell(kNoVersionText);
    result.outcome = GameRepairOutcome::kNoVersion;
    return result;
  }
  if (request.keys.IsEmpty() || (request.feedUrl.empty() && request.manifestFile.empty())) {
    user.Tell(kNoRepairSourceText);
    result.outcome = GameRepairOutcome::kNoSource;
    return result;
  }
  if (probe.OpenMarkers()) {
    user.Tell(kGameRunningRepairText);
    // Closed after Tell, so the markers stay open while the user reads the message.
    probe.CloseMarkers();
    result.outcome = GameRepairOutcome::kGameRunning;
    return result;
  }
  probe.CloseMarkers();

  const GameFolder folder(request.gameDir);
  const std::string gameDir = folder.DirectoryWithSeparator();
  const std::string kivDir = folder.PackageDirectory();
  user.SetStatus(kCheckingFilesStatus);

  // Stays empty for a manifest given by the caller, which is therefore neither removed at the end
  // nor named as the run's own file.
  std::optional<FetchedFile> fetched;
  std::string manifestPath = request.manifestFile;
  if (manifestPath.empty()) {
    fetched.emplace(platform::SystemSeparators(kivDir) + ManifestFileName(*installed) + ".part");
    if (auto problem = Download(ReleaseFolderUrl(request.feedUrl) + ManifestFileName(*installed),
                                fetched->Path(), request.extraCaFile)) {
      user.Problem(*problem);
      user.Tell(kNoManifestText);
      result.outcome = GameRepairOutcome::kNoManifest;
      return result;
    }
    manifestPath = fetched->Path();
  }
  ManifestError manifestError;
  const std::unique_ptr<ManifestReader> reader =
      ManifestReader::Open(manifestPath, request.keys, request.game, *installed, &manifestError);
  if (!reader) {
    user.Problem(ManifestFileName(*installed) + ": " + ManifestErrorText(manifestError));
    const bool other = manifestError.fault == ManifestFault::kOtherGame ||
                       manifestError.fault == ManifestFault::kOtherVersion;
    std::string text = kBadManifestText;
    if (other) text = kOtherManifestText;
    if (manifestError.fault == ManifestFault::kNoValidSignature) {
      text = package_messages::kNoValidSignature;
    }
    user.Tell(text);
    // A manifest that cannot be opened counts as absent, like one that could not be fetched; other
    // faults count as bad.
    result.outcome = manifestError.fault == ManifestFault::kCannotOpen
                         ? GameRepairOutcome::kNoManifest
                         : GameRepairOutcome::kBadManifest;
    return result;
  }

  GameCheckOptions checkOptions;
  // A request for 0 threads still gets one.
  checkOptions.threads = std::max(1u, request.threads);
  // The fetched manifest lies inside the game folder while the check walks it, so it is named here
  // as the run's own.
  if (fetched) checkOptions.ownFiles.push_back("var/kiv/" + ManifestFileName(*installed) + ".part");
  checkOptions.progress = [&](std::uint64_t done, std::uint64_t total) {
    user.Progress(done, total);
  };
  // Faults further into the manifest come to light here, as its entries are read during the check.
  if (auto problem = CheckGame(gameDir, *reader, checkOptions, &result.report)) {
    user.Problem(ManifestFileName(*installed) + ": " + ManifestErrorText(*problem));
    user.Tell(kBadManifestText);
    result.outcome = GameRepairOutcome::kBadManifest;
    return result;
  }
  // Leftovers alone do not fail a check, but they do keep a repair going; names is then empty.
  if (result.report.findings.empty() && (!request.repair || result.report.leftovers.empty())) {
    user.SetStatus(kFilesIntactText);
    user.Tell(kFilesIntactText);
    result.outcome = GameRepairOutcome::kAllRight;
    return result;
  }
  std::vector<std::string> names;
  for (const FileFinding& finding : result.report.findings) names.push_back(finding.entry.name);
  if (!request.repair) {
    user.SetStatus(DamagedFilesStatus(names.size()));
    user.Tell(DamagedFilesText(names));
    result.outcome = GameRepairOutcome::kDamaged;
    return result;
  }

  user.SetStatus(kRepairingFilesStatus);
  std::unique_ptr<PieceSource> source;
  if (!request.feedUrl.empty()) {
    source = std::make_unique<WebPieceSource>(request.feedUrl, request.extraCaFile);
  } else {
    // Offline, the store lies beside the manifest, as in the release folder.
    const std::size_t cut =
        manifestPath.find_last_of(platform::DirectorySeparator() == '\\' ? "/\\" : "/");
    // The cut keeps the separator: "rel/m" gives cut = 3 and the folder "rel/". A bare file name
    // gives an empty folder.
    source = std::make_unique<FolderPieceSource>(
        cut == std::string::npos ? std::string() : manifestPath.substr(0, cut + 1));
  }
  RepairOptions repairOptions;
  repairOptions.stagingDir = platform::SystemSeparators(kivDir);
  repairOptions.progress = checkOptions.progress;
  const std::optional<RepairError> error =
      RepairGame(gameDir, result.report, *source, repairOptions, &result.summary);
  if (error) {
    // The English detail goes to the diagnostics; the switch below picks the player's text for the
    // same error.
    user.Problem((error->name.empty() ? "" : error->name + ": ") + error->detail);
    std::string text;
    switch (error->kind) {
      case RepairError::Kind::kNotAFile:
        text = NotAFileText(error->name);
        break;
      case RepairError::Kind::kFetchFailed:
        text = kNoRepairDataText;
        break;
      case RepairError::Kind::kBadPiece:
        text = kBadRepairDataText;
        break;
      case RepairError::Kind::kWriteFailed:
        // PackageErrorText may have no text for an error, and the general failure text then stands
        // in.
        text = PackageErrorText({PackageErrorKind::kWriteFailed, "", GamePath(gameDir, error->name),
                                 error->system})
                   .value_or(kRepairFailedText);
        break;
      case RepairError::Kind::kChanged:
        text = ChangedWhileRepairedText(error->name);
        break;
    }
    user.SetStatus(kRepairFailedText);
    user.Tell(text);
    user.Tell(kRepairFailedText);
    result.outcome = GameRepairOutcome::kRepairFailed;
    return result;
  }
  user.SetStatus(RepairedFilesStatus(result.summary.files));
  user.Tell(RepairedFilesText(names));
  result.outcome = GameRepairOutcome::kRepaired;
  return result;
}

}  // namespace velmora
