#include "patch/package2_apply.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <utility>

#include "install/game_folder.h"
#include "patch/bzip2_parallel.h"
#include "patch/content_transform.h"
#include "patch/delta_script.h"
#include "patch/disk_order.h"
#include "patch/piped_hash.h"
#include "patch/package2_signature.h"
#include "patch/section_name.h"
#include "platform/file.h"

namespace velmora {

namespace {

// The size of both Applier buffers, and therefore the upper limit for a single read or write here.
constexpr std::size_t kPiece = std::size_t{1} << 20;

// An unkeyed hash of kHashSize bytes, fed piece by piece. Final finishes the state, so one object
// serves for one stream and takes no Update afterwards.
class Blake2b {
 public:
  Blake2b() { crypto_generichash_init(&m_state, nullptr, 0, package2::kHashSize); }
  void Update(const unsigned char* bytes, std::size_t n) {
    crypto_generichash_update(&m_state, bytes, n);
  }
  Hash2 Final() {
    Hash2 hash;
    crypto_generichash_final(&m_state, hash.data(), hash.size());
    return hash;
  }

 private:
  crypto_generichash_state m_state;
};

// A section of the package and how far this run got with its target. Its
// paths are made from the Name when they are needed: a package may hold
// many sections, and each keeps only its Name and fields for the run.
struct Target {
  Section2 section;
  // Where the links on the way lead, the file read and replaced, when that
  // is not the target's own path; empty where no link was met.
  std::string placedElsewhere;
  // The new content, built beside the target until it is put in place; a
  // run that ends before removes it.
  std::unique_ptr<platform::StagedFile> staged;
  bool done = false;  // DLTA: the installed file is the new version already
};

// Folders the run made for new files: removed again, deepest first, when
// the run ends without putting its files in place, so that a refusal
// leaves the game folder as it was. A folder that holds anything stays.
class CreatedFolders {
 public:
  ~CreatedFolders() {
    for (auto folder = m_paths.rbegin(); folder != m_paths.rend(); ++folder) {
      platform::RemoveEmptyDirectory(*folder);
    }
  }
  void Add(const std::vector<std::string>& paths) {
    m_paths.insert(m_paths.end(), paths.begin(), paths.end());
  }
  void Keep() { m_paths.clear(); }

 private:
  std::vector<std::string> m_paths;
};

// What the installed file of a DLTA target is.
enum class Installed { kOld, kNew, kOther };

Installed ClassifyInstalled(platform::ReadAtFile& file, const Section2& section,
                            unsigned char* buffer, platform::SystemError* readError,
                            const std::stop_token& stop = {}) {
  const std::optional<std::uint64_t> length = file.Length();
  if (!length || (*length != section.oldSize && *length != section.newSize)) {
    return Installed::kOther;
  }
  Blake2b hash;
  for (std::uint64_t at = 0; at < *length;) {
    if (stop.stop_requested()) return Installed::kOther;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, *length - at));
    if (file.ReadAt(at, buffer, want) != want) {
      *readError = file.LastError();
      return Installed::kOther;
    }
    hash.Update(buffer, want);
    at += want;
  }
  const Hash2 found = hash.Final();
  if (*length == section.oldSize && found == section.oldHash) return Installed::kOld;
  if (*length == section.newSize && found == section.newHash) return Installed::kNew;
  return Installed::kOther;
}

// Where a target's installed file is and what it holds, as Plan would find
// them: only read, never touched.
struct Survey {
  std::optional<std::string> placed;  // PathBelow of the target's path
  bool classified = false;            // a DLTA or XDLT target, read
  bool opened = false;
  bool exists = false;  // when it did not open
  platform::SystemError openError;
  Installed installed = Installed::kOther;
  platform::SystemError readError;
};

Survey SurveyTarget(const std::string& gameDir, const Section2& section, bool classify,
                    unsigned char* buffer, const std::stop_token& stop = {}) {
  Survey survey;
  const std::string system = gameDir + platform::SystemSeparators(section.name);
  survey.placed = platform::PathBelow(gameDir, system);
  if (!survey.placed || !classify) return survey;
  survey.classified = true;
  std::unique_ptr<platform::ReadAtFile> old =
      platform::ReadAtFile::Open(*survey.placed, &survey.openError);
  if (!old) {
    survey.exists = platform::PathExists(*survey.placed);
    return survey;
  }
  survey.opened = true;
  survey.installed = ClassifyInstalled(*old, section, buffer, &survey.readError, stop);
  return survey;
}

// Surveys the installed files on a thread of its own while the check pass
// decodes the body: the installed file's hash is then ready, or nearly,
// when the check ends. The targets come one by one as the check finds
// them; Plan takes the surveys in order and judges them as it would have.
class Surveyor {
 public:
  explicit Surveyor(const std::string& gameDir) : m_gameDir(gameDir) {}
  ~Surveyor() { Stop(); }
  Surveyor(const Surveyor&) = delete;
  Surveyor& operator=(const Surveyor&) = delete;

  // Only the first targets are surveyed ahead: a package of many small
  // files gains little from more, and each survey is held until Plan.
  static constexpr std::size_t kAhead = 4096;

  // Surveys section's target, or returns false when enough are ahead.
  bool Add(const Section2& section, bool classify) {
    if (m_added == kAhead) return false;
    ++m_added;
    if (!m_thread.joinable()) {
      m_thread = std::jthread([this](std::stop_token stop) { Work(stop); });
    }
    {
      const std::lock_guard lock(m_mutex);
      Job& job = m_jobs.emplace_back();
      job.section.tag = section.tag;
      job.section.name = section.name;
      job.section.oldSize = section.oldSize;
      job.section.oldHash = section.oldHash;
      job.section.newSize = section.newSize;
      job.section.newHash = section.newHash;
      job.classify = classify;
    }
    m_changed.notify_all();
    return true;
  }
  std::size_t Added() const { return m_added; }
  // The survey of the index-th target added; waits for it.
  Survey Take(std::size_t index) {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_jobs[index].done; });
    return std::move(m_jobs[index].survey);
  }
  // Ends the thread; a survey not yet made stays so.
  void Stop() {
    if (!m_thread.joinable()) return;
    m_thread.request_stop();
    m_changed.notify_all();
    m_thread.join();
  }

 private:
  struct Job {
    Section2 section;
    bool classify = false;
    bool done = false;
    Survey survey;
  };
  void Work(const std::stop_token& stop) {
    const std::unique_ptr<unsigned char[]> buffer =
        std::make_unique_for_overwrite<unsigned char[]>(kPiece);
    std::unique_lock lock(m_mutex);
    for (std::size_t next = 0;; ++next) {
      m_changed.wait(lock, [&] { return next < m_jobs.size() || stop.stop_requested(); });
      if (stop.stop_requested()) return;
      // A deque: the jobs added meanwhile leave this one where it is.
      Job& job = m_jobs[next];
      lock.unlock();
      Survey survey = SurveyTarget(m_gameDir, job.section, job.classify, buffer.get(), stop);
      lock.lock();
      if (stop.stop_requested()) return;
      job.survey = std::move(survey);
      job.done = true;
      m_changed.notify_all();
    }
  }

  const std::string& m_gameDir;
  std::size_t m_added = 0;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<Job> m_jobs;
  std::jthread m_thread;
};

class Applier {
 public:
  Applier(const std::string& name, const std::string& path, const std::string& packageDir,
          const std::string& gameDir, Package2File& file, const DecodeOptions& decode)
      : m_name(name),
        m_path(path),
        m_packageDir(packageDir),
        m_gameDir(gameDir),
        m_file(file),
        m_decode(decode) {}

  // With writes, stops before the first temporary file and lists there
  // what would be written instead, planned against *plan (when given) and
  // added to it.
  std::optional<PackageError> Run(const std::optional<Hash2>& signedHash, bool keyed, RunPlan* plan,
                                  std::vector<PlannedWrite>* writes);

 private:
  // plan: as for Plan; building: the body is kept for Build.
  std::optional<PackageError> Check(Hash2* fileHash, const RunPlan* plan, bool building);
  std::optional<PackageError> Plan(const RunPlan* plan);
  std::optional<PackageError> Build(Hash2* fileHash);
  std::optional<PackageError> BuildFile(Package2Reader& reader, Target& target);
  std::optional<PackageError> BuildDelta(Package2Reader& reader, Target& target,
                                         const std::string& oldPath, const std::string& destination,
                                         bool mapOld = false);
  std::optional<PackageError> BuildTransformed(Package2Reader& reader, Target& target);
  std::optional<PackageError> Place();
  std::optional<PackageError> Classify(Target& target, Survey survey);
  std::optional<PackageError> CheckWholeFileTarget(const Target& target);
  // A new file for target beside it, to take destination's place; failure
  // is how a failure to make it is told (a file added, or a file rewritten).
  std::optional<PackageError> Stage(Target& target, const std::string& destination,
                                    PackageErrorKind failure);

  // The target as the messages show it (one kind of separator).
  std::string Shown(const Target& target) const { return platform::ShownPath(System(target)); }
  std::string System(const Target& target) const {
    return m_gameDir + platform::SystemSeparators(target.section.name);
  }
  std::string Placed(const Target& target) const {
    return target.placedElsewhere.empty() ? System(target) : target.placedElsewhere;
  }
  std::string Temporary(const Target& target) const {
    return Placed(target) + std::string(kTemporarySuffix);
  }
  PackageError PackageFailure(PackageErrorKind kind) const {
    return PackageError{kind, m_name, m_path, {}};
  }
  PackageError ReaderFailure(const Package2Reader& reader) const {
    return PackageFailure(reader.Failure().value_or(PackageErrorKind::kInvalidSection));
  }
  PackageError TargetFailure(PackageErrorKind kind, const Target& target,
                             platform::SystemError system = {}) const {
    return PackageError{kind, m_name, Shown(target), system};
  }
  // Reference frames are decoded on as many threads as a bzip2 body.
  unsigned FrameThreads() const {
    return m_decode.threads == 0 ? DefaultDecodeThreads() : m_decode.threads;
  }
  std::function<void(std::uint64_t)> Progress(std::uint64_t before) const {
    if (!m_decode.progress) return {};
    const std::uint64_t total = 2 * m_file.Header().compressedSize;
    return [this, before, total](std::uint64_t done) { m_decode.progress(before + done, total); };
  }

  const std::string& m_name;
  const std::string& m_path;
  const std::string& m_packageDir;
  const std::string& m_gameDir;
  Package2File& m_file;
  const DecodeOptions& m_decode;
  // Before the targets, so that their files are gone when the folders go.
  CreatedFolders m_folders;
  // A deque: the sections of a large package are added without copying
  // the ones before, so memory grows with them and no more.
  std::deque<Target> m_targets;
  std::unique_ptr<unsigned char[]> m_buffer =
      std::make_unique_for_overwrite<unsigned char[]>(kPiece);
  // The body as the check decoded it, for the build; none when it could
  // not be kept, and the build decodes the package again.
  std::unique_ptr<Package2Body> m_body;
  // Last: its thread ends before anything it reads goes.
  Surveyor m_surveyor{m_gameDir};
};

std::optional<PackageError> Applier::Check(Hash2* fileHash, const RunPlan* plan, bool building) {
  // The body is decoded once: what the check decodes is kept for the build,
  // in the package's own folder when it is large (where it was downloaded,
  // so on a disk with room for it). Without such a file it is decoded twice.
  if (building) {
    std::string folder = m_packageDir;
    while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
    m_body = Package2Body::Make(m_file, folder.empty() ? "." : folder);
  }
  // The reader holds the package to every rule it can check alone, the
  // Names included (one file under two spellings, a temporary file's name).
  Package2Reader reader(m_file, Progress(0), m_body.get());
  Section2 section;
  bool end = false;
  while (reader.NextSection(&section, &end)) {
    // Each installed file is found and read while the body is decoded.
    const bool classify = section.tag != package2::kTagFile && !(plan && plan->Find(section.name));
    m_surveyor.Add(section, classify);
    m_targets.emplace_back().section = std::move(section);
  }
  if (!end) {
    m_surveyor.Stop();
    m_body.reset();
    return ReaderFailure(reader);
  }
  *fileHash = reader.FileHash();
  return std::nullopt;
}

std::optional<PackageError> Applier::Stage(Target& target, const std::string& destination,
                                           PackageErrorKind failure) {
  platform::SystemError error;
  const std::string temporary = Temporary(target);
  target.staged = platform::StagedFile::Create(temporary, destination, &error);
  if (target.staged) return std::nullopt;
  // Something the run may not remove stands where the new file goes (a
  // folder): the message names it.
  if (platform::PathExists(temporary)) {
    return PackageError{PackageErrorKind::kCannotOpenAdded, m_name,
                        Shown(target) + std::string(kTemporarySuffix), error};
  }
  return TargetFailure(failure, target, error);
}

std::optional<PackageError> Applier::BuildFile(Package2Reader& reader, Target& target) {
  const Section2& section = target.section;
  m_folders.Add(CreateTargetDirectories(section.name, System(target), m_gameDir.size()));
  // A whole file over an installed one is written, not added.
  const std::string placed = Placed(target);
  const PackageErrorKind failure = platform::PathExists(placed)
                                       ? PackageErrorKind::kWriteFailed
                                       : PackageErrorKind::kCannotOpenAdded;
  if (std::optional<PackageError> error = Stage(target, placed, failure)) return error;
  platform::File& out = target.staged->Content();
  PipedHash hash(section.newSize);
  std::uint64_t left = section.newSize;
  while (left > 0) {
    const std::size_t got = reader.ReadContent(m_buffer.get(), kPiece);
    if (got == 0) return ReaderFailure(reader);
    hash.Update(m_buffer.get(), got);
    if (!out.Write(m_buffer.get(), got)) {
      return TargetFailure(PackageErrorKind::kWriteFailed, target, out.LastError());
    }
    left -= got;
  }
  if (hash.Final() != section.newHash) return PackageFailure(PackageErrorKind::kInvalidSection);
  platform::SystemError error;
  if (!target.staged->Finish(&error)) {
    return TargetFailure(PackageErrorKind::kWriteFailed, target, error);
  }
  return std::nullopt;
}

std::optional<PackageError> Applier::Classify(Target& target, Survey survey) {
  if (!survey.classified) {
    survey = SurveyTarget(m_gameDir, target.section, true, m_buffer.get());
  }
  if (!survey.opened) {
    if (!survey.exists) return TargetFailure(PackageErrorKind::kNotOldVersion, target);
    return TargetFailure(PackageErrorKind::kCannotOpenModified, target, survey.openError);
  }
  switch (survey.installed) {
    case Installed::kNew:
      target.done = true;
      return std::nullopt;
    case Installed::kOther:
      if (survey.readError) {
        return TargetFailure(PackageErrorKind::kCannotOpenModified, target, survey.readError);
      }
      return TargetFailure(PackageErrorKind::kNotOldVersion, target);
    case Installed::kOld:
      break;
  }
  return std::nullopt;
}

std::optional<PackageError> Applier::CheckWholeFileTarget(const Target& target) {
  // The file takes its target's place in a rename, which fails for a
  // folder, and would fail only after other targets were replaced: what
  // stands there must be a file that opens as a patched one would, and the
  // folders above it must be ones adding a file may make.
  const std::optional<std::string_view> first = FirstFolderOfName(target.section.name);
  if (first && !platform::PathExists(m_gameDir + platform::SystemSeparators(*first))) {
    return TargetFailure(PackageErrorKind::kCannotOpenAdded, target,
                         platform::SystemError::FromErrno(ENOENT));
  }
  const std::string placed = Placed(target);
  if (!platform::PathExists(placed)) return std::nullopt;
  platform::SystemError error;
  if (!platform::File::OpenBelow(m_gameDir, placed, platform::File::Mode::kRead, &error)) {
    return TargetFailure(PackageErrorKind::kCannotReplace, target, error);
  }
  return std::nullopt;
}

std::optional<PackageError> Applier::Plan(const RunPlan* plan) {
  // The surveys the check started, in the order of the targets.
  std::vector<Survey> surveys;
  surveys.reserve(m_surveyor.Added());
  for (std::size_t i = 0; i < m_surveyor.Added(); ++i) surveys.push_back(m_surveyor.Take(i));
  m_surveyor.Stop();
  // A link on the way is followed only to a place below the game folder,
  // as for format 1; the file it leads to is the one read and replaced.
  for (std::size_t i = 0; i < m_targets.size(); ++i) {
    Target& target = m_targets[i];
    const std::string system = System(target);
    const std::optional<std::string> placed =
        i < surveys.size() ? surveys[i].placed : platform::PathBelow(m_gameDir, system);
    if (!placed) {
      return TargetFailure(target.section.tag != package2::kTagFile
                               ? PackageErrorKind::kCannotOpenModified
                               : PackageErrorKind::kCannotOpenAdded,
                           target);
    }
    if (*placed != system) target.placedElsewhere = *placed;
  }
  // Every target is checked before anything is made: a game that is not at
  // the package's old version is told so with nothing changed. Within a
  // planned run, a file an earlier package writes is judged by what that
  // package says it holds.
  for (std::size_t i = 0; i < m_targets.size(); ++i) {
    Target& target = m_targets[i];
    const Section2& section = target.section;
    const RunPlan::Content* planned = plan ? plan->Find(section.name) : nullptr;
    if (section.tag == package2::kTagFile) {
      if (planned) continue;
      if (std::optional<PackageError> error = CheckWholeFileTarget(target)) return error;
      continue;
    }
    if (!planned) {
      if (std::optional<PackageError> error =
              Classify(target, i < surveys.size() ? std::move(surveys[i]) : Survey())) {
        return error;
      }
      continue;
    }
    // A file patched in place has no known content until it is applied;
    // the run checks it then.
    if (!planned->size || !planned->hash) continue;
    if (*planned->size == section.oldSize && *planned->hash == section.oldHash) continue;
    if (*planned->size == section.newSize && *planned->hash == section.newHash) {
      target.done = true;
      continue;
    }
    return TargetFailure(PackageErrorKind::kNotOldVersion, target);
  }
  std::uint64_t needed = 0;
  for (const Target& target : m_targets) {
    if (target.done) continue;
    const Section2& section = target.section;
    needed += std::min<std::uint64_t>(section.newSize, UINT64_MAX - needed);
    // An XDLT target's two forms lie beside it while it is built.
    if (section.tag == package2::kTagTransformed) {
      const std::uint64_t forms =
          std::max(section.oldFormSize, section.newSize) + section.newFormSize;
      needed += std::min<std::uint64_t>(forms, UINT64_MAX - needed);
    }
  }
  std::optional<std::uint64_t> free = platform::FreeSpace(m_gameDir);
  // The kept body most likely takes its room on the game's disk: where the
  // new files need that room, it is given up, and the build decodes the
  // package again.
  if (free && *free < needed && m_body && m_body->InFile()) {
    m_body.reset();
    free = platform::FreeSpace(m_gameDir);
  }
  if (!m_targets.empty() && free && *free < needed) {
    PackageError error{PackageErrorKind::kNoRoom, m_name, platform::ShownPath(m_gameDir),
                       platform::SystemError::FromErrno(ENOSPC)};
    error.needed = needed;
    return error;
  }
  return std::nullopt;
}

// Runs the blocks of target's section on the file at oldPath into target's
// temporary file, staged to take destination's place. mapOld: oldPath is a
// file of the applier's own, mapped rather than read in windows.
std::optional<PackageError> Applier::BuildDelta(Package2Reader& reader, Target& target,
                                                const std::string& oldPath,
                                                const std::string& destination, bool mapOld) {
  const Section2& section = target.section;
  if (target.done) {
    // An earlier run put this one in place already.
    platform::RemoveFile(Temporary(target));
    if (!reader.SkipSection()) return ReaderFailure(reader);
    return std::nullopt;
  }
  platform::SystemError error;
  std::unique_ptr<platform::ReadAtFile> old;
  std::unique_ptr<platform::MappedFile> mapped;
  // A file that cannot be mapped (no address space left, say) is read in
  // windows as any other.
  if (mapOld) mapped = platform::MappedFile::Open(oldPath);
  if (mapped && mapped->Bytes().size() != section.oldSize) mapped.reset();
  if (!mapped) {
    old = platform::ReadAtFile::Open(oldPath, &error);
    if (!old) return TargetFailure(PackageErrorKind::kCannotOpenModified, target, error);
  }
  // The file is being changed: its new version cannot be written beside
  // it (a read-only folder, say); nothing is added.
  if (std::optional<PackageError> failure =
          Stage(target, destination, PackageErrorKind::kWriteFailed)) {
    return failure;
  }
  platform::File& out = target.staged->Content();
  PipedHash hash(section.newSize);
  const package::DeltaSink sink = [&](std::span<const unsigned char> bytes) {
    hash.Update(bytes.data(), bytes.size());
    return out.Write(bytes.data(), bytes.size());
  };
  // The commands of a program's forms jump all over the old form: a window
  // of it would be read again for nearly every command.
  std::optional<package::DeltaOldBytes> whole;
  std::optional<package::DeltaOldWindow> window;
  if (mapped) {
    whole.emplace(mapped->Bytes());
  } else {
    window.emplace([&](std::uint64_t offset, void* buffer,
                       std::size_t n) { return old->ReadAt(offset, buffer, n); },
                   section.oldSize);
  }
  package::DeltaOldContent& oldContent =
      whole ? static_cast<package::DeltaOldContent&>(*whole) : *window;
  package::DeltaInterpreter interpreter(oldContent, sink, section.oldSize, section.newSize,
                                        FrameThreads());
  const package::DeltaLiteralSource literal = [&](unsigned char* bytes, std::size_t n) {
    return reader.ReadLiteral(bytes, n);
  };
  DeltaBlock block;
  bool end = false;
  const auto outcome = [&](package::DeltaExpandResult result) -> std::optional<PackageError> {
    switch (result) {
      case package::DeltaExpandResult::kDone:
        return std::nullopt;
      case package::DeltaExpandResult::kReadFailed:
        return TargetFailure(PackageErrorKind::kCannotOpenModified, target,
                             old ? old->LastError() : platform::SystemError());
      case package::DeltaExpandResult::kWriteFailed:
        return TargetFailure(PackageErrorKind::kWriteFailed, target, out.LastError());
      case package::DeltaExpandResult::kInvalidScript:
      case package::DeltaExpandResult::kLiteralFailed:
        break;
    }
    return ReaderFailure(reader);
  };
  while (reader.NextBlock(&block, &end)) {
    if (block.frame) {
      if (std::optional<PackageError> failure =
              outcome(interpreter.RunFrame(*block.frame, std::move(block.frameBytes)))) {
        return failure;
      }
      continue;
    }
    interpreter.Streams(block.addBytes, block.literalLength, literal);
    DeltaCommandCursor cursor(block);
    while (const std::optional<package::DeltaCommand> command = cursor.Next()) {
      if (std::optional<PackageError> failure = outcome(interpreter.Run(*command))) {
        return failure;
      }
    }
  }
  // The frames before a failed read were taken first: whatever they did
  // wrong came before it.
  if (std::optional<PackageError> failure = outcome(interpreter.Finish())) return failure;
  if (!end) return ReaderFailure(reader);
  // The old file was checked before, but may have changed while it was
  // read; the new hash catches that as well as a package made wrong.
  if (hash.Final() != section.newHash) {
    return TargetFailure(PackageErrorKind::kNotOldVersion, target);
  }
  if (!target.staged->Finish(&error)) {
    return TargetFailure(PackageErrorKind::kWriteFailed, target, error);
  }
  return std::nullopt;
}

// An XDLT target: the installed file's old form in a second temporary
// file, the blocks run on it by BuildDelta into the target's temporary
// file, and the new form there turned back into the new content in the
// second one, which is then the file put in place. Only the forms' files
// are in between; the delta interpreter itself neither knows nor cares.
std::optional<PackageError> Applier::BuildTransformed(Package2Reader& reader, Target& target) {
  const Section2& section = target.section;
  const std::string placed = Placed(target);
  if (target.done) return BuildDelta(reader, target, placed, placed);
  const std::unique_ptr<package::ContentTransform> transform =
      package::ContentTransform::Make(section.transform, section.recipe, section.oldSize,
                                      section.oldFormSize, section.newSize, section.newFormSize);
  if (!transform) return PackageFailure(PackageErrorKind::kInvalidSection);
  const std::string formPath = Temporary(target) + std::string(kTemporarySuffix);
  const auto transformFailure = [&](package::TransformResult result, platform::SystemError read,
                                    platform::SystemError write) -> std::optional<PackageError> {
    switch (result) {
      case package::TransformResult::kDone:
        return std::nullopt;
      case package::TransformResult::kReadFailed:
        return TargetFailure(PackageErrorKind::kCannotOpenModified, target, read);
      case package::TransformResult::kWriteFailed:
        return TargetFailure(PackageErrorKind::kWriteFailed, target, write);
      case package::TransformResult::kInvalid:
        break;
    }
    return PackageFailure(PackageErrorKind::kInvalidSection);
  };
  // The transforms read from several threads at once; one file's reads
  // take turns, its error kept for the message.
  std::mutex readLock;
  const auto reading = [&readLock](platform::ReadAtFile& file) {
    return [&file, &readLock](std::uint64_t offset, std::span<unsigned char> out) {
      const std::lock_guard<std::mutex> guard(readLock);
      return file.ReadAt(offset, out.data(), out.size()) == out.size();
    };
  };
  // Staged beside the target like its new content, so that a run that
  // ends early removes it; never put in place.
  const auto stageForm =
      [&](std::unique_ptr<platform::StagedFile>* staged) -> std::optional<PackageError> {
    platform::SystemError error;
    *staged = platform::StagedFile::Create(formPath, placed, &error);
    if (*staged) return std::nullopt;
    return PackageError{PackageErrorKind::kCannotOpenAdded, m_name,
                        Shown(target) + std::string(kTemporarySuffix), error};
  };
  std::unique_ptr<platform::StagedFile> oldForm;
  {
    platform::SystemError error;
    std::unique_ptr<platform::ReadAtFile> old = platform::ReadAtFile::Open(placed, &error);
    if (!old) return TargetFailure(PackageErrorKind::kCannotOpenModified, target, error);
    if (std::optional<PackageError> failure = stageForm(&oldForm)) return failure;
    platform::File& out = oldForm->Content();
    const package::TransformResult made =
        transform->MakeOldForm(reading(*old), [&](std::span<const unsigned char> bytes) {
          return out.Write(bytes.data(), bytes.size());
        });
    if (auto failure = transformFailure(made, old->LastError(), out.LastError())) return failure;
    if (!oldForm->Finish(&error)) {
      return TargetFailure(PackageErrorKind::kWriteFailed, target, error);
    }
  }
  // The forms' delta is built in the target's own temporary file.
  Target formTarget;
  formTarget.section = section;
  formTarget.section.oldSize = section.oldFormSize;
  formTarget.section.newSize = section.newFormSize;
  formTarget.section.newHash = section.newFormHash;
  formTarget.placedElsewhere = target.placedElsewhere;
  if (std::optional<PackageError> error =
          BuildDelta(reader, formTarget, formPath, formPath, true)) {
    return error;
  }
  oldForm.reset();
  std::unique_ptr<platform::StagedFile> content;
  {
    // The new form is the applier's own file, mapped as the old form was
    // for the blocks: its reads cost no system call and need not take
    // turns. One that cannot be mapped is read as the installed file is.
    platform::SystemError error;
    const std::unique_ptr<platform::MappedFile> mapped =
        platform::MappedFile::Open(Temporary(target));
    std::unique_ptr<platform::ReadAtFile> form;
    package::DeltaOldReader readForm;
    if (mapped && mapped->Bytes().size() == section.newFormSize) {
      readForm = [bytes = mapped->Bytes()](std::uint64_t offset, std::span<unsigned char> out) {
        if (offset > bytes.size() || out.size() > bytes.size() - offset) return false;
        std::memcpy(out.data(), bytes.data() + offset, out.size());
        return true;
      };
    } else {
      form = platform::ReadAtFile::Open(Temporary(target), &error);
      if (!form) return TargetFailure(PackageErrorKind::kCannotOpenAdded, target, error);
      readForm = reading(*form);
    }
    if (std::optional<PackageError> failure = stageForm(&content)) return failure;
    platform::File& out = content->Content();
    PipedHash hash(section.newSize);
    const package::TransformResult made =
        transform->MakeNewContent(readForm, [&](std::span<const unsigned char> bytes) {
          hash.Update(bytes.data(), bytes.size());
          return out.Write(bytes.data(), bytes.size());
        });
    if (auto failure = transformFailure(made, form ? form->LastError() : platform::SystemError(),
                                        out.LastError())) {
      return failure;
    }
    // The new form had its hash; a transform not giving the publisher's
    // bytes back (zlib's output differs) is a package this updater cannot use.
    if (hash.Final() != section.newHash) return PackageFailure(PackageErrorKind::kInvalidSection);
    if (!content->Finish(&error)) {
      return TargetFailure(PackageErrorKind::kWriteFailed, target, error);
    }
  }
  target.staged = std::move(content);
  return std::nullopt;
}

std::optional<PackageError> Applier::Build(Hash2* fileHash) {
  // From the bytes the check kept, or the package decoded again; both are
  // checked the same way as they are read.
  std::optional<Package2Reader> kept;
  std::optional<Package2Reader> decoded;
  if (m_body && m_body->Complete()) {
    kept.emplace(m_file, *m_body, Progress(m_file.Header().compressedSize));
  } else {
    m_body.reset();
    decoded.emplace(m_file, Progress(m_file.Header().compressedSize));
  }
  Package2Reader& reader = kept ? *kept : *decoded;
  Section2 section;
  bool end = false;
  for (std::size_t i = 0; reader.NextSection(&section, &end); ++i) {
    // The second pass must see the sections the first one checked.
    if (i >= m_targets.size() || section.name != m_targets[i].section.name ||
        section.tag != m_targets[i].section.tag) {
      return PackageFailure(PackageErrorKind::kInvalidSection);
    }
    Target& target = m_targets[i];
    const std::string placed = Placed(target);
    std::optional<PackageError> error =
        section.tag == package2::kTagFile          ? BuildFile(reader, target)
        : section.tag == package2::kTagTransformed ? BuildTransformed(reader, target)
                                                   : BuildDelta(reader, target, placed, placed);
    if (error) return error;
  }
  if (!end) return ReaderFailure(reader);
  *fileHash = reader.FileHash();
  return std::nullopt;
}

std::optional<PackageError> Applier::Place() {
  // The settings file records the new version: everything else is in place
  // and on the disk before it is renamed, so a run cut off, or a power cut,
  // at any moment still reads as the old version and is run again.
  DiskOrder order(true);
  Target* settings = nullptr;
  for (Target& target : m_targets) {
    if (!target.staged) continue;
    if (GameFolder::IsSettingsFileName(target.section.name)) settings = &target;
    order.Written(Shown(target), target.staged->Path());
  }
  if (std::optional<PackageError> error = order.Flush(m_name)) return error;
  for (Target& target : m_targets) {
    if (!target.staged || &target == settings) continue;
    platform::SystemError error;
    if (!target.staged->Place(&error)) {
      return TargetFailure(PackageErrorKind::kCannotReplace, target, error);
    }
    const std::string shown = Shown(target);
    order.NewEntry(target.section.name, shown, System(target), m_gameDir.size());
    if (!target.placedElsewhere.empty()) {
      // A link led elsewhere below the game folder: that folder got the entry.
      const std::string& placed = target.placedElsewhere;
      const std::size_t cut = placed.find_last_of(platform::DirectorySeparator());
      const std::size_t shownCut = shown.find_last_of("\\/");
      if (cut != std::string::npos && shownCut != std::string::npos) {
        order.Written(shown.substr(0, shownCut), placed.substr(0, cut));
      }
    }
  }
  // Their folders go on the disk before the settings file is renamed;
  // without a settings file nothing vouches for them, and they are flushed
  // at the end.
  std::optional<PackageError> error =
      settings != nullptr ? order.PlaceVersion(*settings->staged, m_name, Shown(*settings))
                          : order.Flush(m_name);
  if (!error) m_folders.Keep();
  return error;
}

std::optional<PackageError> Applier::Run(const std::optional<Hash2>& signedHash, bool keyed,
                                         RunPlan* plan, std::vector<PlannedWrite>* writes) {
  Hash2 checkedHash;
  if (std::optional<PackageError> error = Check(&checkedHash, writes ? plan : nullptr, !writes)) {
    return error;
  }
  const PackageErrorKind changed =
      keyed ? PackageErrorKind::kNoValidSignature : PackageErrorKind::kInvalidSection;
  if (signedHash && *signedHash != checkedHash) return PackageFailure(changed);
  if (std::optional<PackageError> error = Plan(writes ? plan : nullptr)) return error;
  if (writes) {
    for (const Target& target : m_targets) {
      const Section2& section = target.section;
      if (plan) plan->Writes(section.name, {section.newSize, section.newHash});
      if (target.done) continue;
      // A delta rewrites a file that is there, a whole file may make one.
      const std::uint32_t tag =
          section.tag == package2::kTagFile ? package::kTagAdd : package::kTagModify;
      writes->push_back({tag, section.name, Shown(target), section.newSize});
    }
    return std::nullopt;
  }

  Hash2 builtHash;
  std::optional<PackageError> built = Build(&builtHash);
  // Its bytes are no longer needed, nor its disk space.
  m_body.reset();
  if (built) return built;
  // Every target was built from the bytes the first pass checked (and the
  // signature covered), or nothing is put in place.
  if (builtHash != checkedHash) return PackageFailure(changed);
  return Place();
}

// Whether the block names one of the keys: only then is the body worth
// reading for the signature.
bool SignedByOneOf(const BlockSearch& block, const PublisherKeys& keys) {
  return block.state == BlockState::kPresent &&
         std::any_of(keys.Keys().begin(), keys.Keys().end(),
                     [&](const PublicKey& key) { return key.Id() == block.keyId; });
}

}  // namespace

std::optional<PackageError> ApplyPackage2File(const PackageTarget& target,
                                              const ApplyOptions& options,
                                              Verification* verification) {
  return CheckOrApplyPackage2File(target, options, verification, nullptr, nullptr);
}

std::optional<PackageError> CheckOrApplyPackage2File(const PackageTarget& target,
                                                     const ApplyOptions& options,
                                                     Verification* verification, RunPlan* plan,
                                                     std::vector<PlannedWrite>* writes) {
  const std::string& name = target.name;
  const PublisherKeys& keys = options.Keys();
  const std::string path = target.packageDir + name;
  PackageError error;
  std::unique_ptr<Package2File> file = Package2File::Open(path, name, target.version, &error);
  if (!file) return error;
  std::optional<Hash2> signedHash;
  if (!keys.IsEmpty()) {
    const BlockSearch& block = file->Block();
    const bool knownKey = SignedByOneOf(block, keys);
    PrehashedMessage message;
    Hash2 hash;
    // Unsigned, damaged or signed by another key: judged on the block
    // alone, before a byte of the body is read.
    if (knownKey && !file->Digest(message, &hash)) {
      return PackageError{PackageErrorKind::kShortBody, name, path, {}};
    }
    const Verification verdict = VerifyPrehashed(block, message, keys);
    if (verification) *verification = verdict;
    if (verdict.verdict != Verdict::kValid) {
      return PackageError{PackageErrorKind::kNoValidSignature, name, path, {}};
    }
    signedHash = hash;
  } else if (file->Block().state == BlockState::kDamaged) {
    return PackageError{PackageErrorKind::kNotPackage, name, path, {}};
  }
  Applier applier(name, path, target.packageDir, target.gameDir, *file, options.Decode());
  return applier.Run(signedHash, !keys.IsEmpty(), plan, writes);
}

// nullopt means that the package could not be opened or read, and *error says why. A missing or
// wrong signature is a result, not an error, and comes back in the Verification.
std::optional<Verification> VerifyPackage2File(const std::string& path, const std::string& name,
                                               const PublisherKeys& keys, PackageError* error) {
  std::unique_ptr<Package2File> file = Package2File::Open(path, name, std::nullopt, error);
  if (!file) return std::nullopt;
  PrehashedMessage message;
  Hash2 hash;
  // Without a matching key the body is not read: message is passed on without a digest, and the
  // answer rests on the block.
  if (!SignedByOneOf(file->Block(), keys)) return VerifyPrehashed(file->Block(), message, keys);
  if (!file->Digest(message, &hash)) {
    *error = PackageError{PackageErrorKind::kShortBody, name, path, {}};
    return std::nullopt;
  }
  return VerifyPrehashed(file->Block(), message, keys);
}

Package2Inspection InspectPackage2(const std::string& path, const std::string& name) {
  Package2Inspection inspection;
  PackageError error;
  std::unique_ptr<Package2File> file = Package2File::Open(path, name, std::nullopt, &error);
  if (!file) {
    inspection.error = error;
    return inspection;
  }
  inspection.header = file->Header();
  inspection.blockState = file->Block().state;
  Package2Reader reader(*file);
  Section2 section;
  bool end = false;
  while (reader.NextSection(&section, &end)) {
    InspectedSection2 listed;
    listed.section = section;
    if (section.tag != package2::kTagFile) {
      DeltaBlock block;
      bool blocksEnd = false;
      while (reader.NextBlock(&block, &blocksEnd)) {
        if (block.frame) listed.framed += block.frame->newLength;
        DeltaCommandCursor cursor(block);
        while (const std::optional<package::DeltaCommand> command = cursor.Next()) {
          std::uint64_t& total = command->op == package::DeltaOp::kCopy  ? listed.copied
                                 : command->op == package::DeltaOp::kAdd ? listed.added
                                                                         : listed.literal;
          total += command->length;
        }
      }
      if (!blocksEnd) break;
    } else {
      listed.literal = section.newSize;
    }
    inspection.sections.push_back(std::move(listed));
  }
  if (!end) {
    inspection.error =
        PackageError{reader.Failure().value_or(PackageErrorKind::kInvalidSection), name, path, {}};
  }
  return inspection;
}

}  // namespace velmora
