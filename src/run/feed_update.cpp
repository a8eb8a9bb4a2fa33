#include "run/feed_update.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <utility>

#include "feed/feed_hash.h"
#include "run/player_texts.h"
#include "install/game_folder.h"
#include "platform/download.h"
#include "platform/file.h"

namespace velmora {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSerialFileName = "feed.serial";
constexpr const char* kPartSuffix = ".part";
constexpr const char* kValidatorSuffix = ".validator";

std::string PackageDirectory(const std::string& gameDir) {
  return GameFolder(gameDir).PackageDirectory();
}

std::optional<std::string> ReadSmallFile(const std::string& path, std::size_t limit) {
  std::unique_ptr<platform::File> file = platform::File::Open(path, platform::File::Mode::kRead);
  if (!file) return std::nullopt;
  std::string text(limit, '\0');
  text.resize(file->Read(text.data(), text.size()));
  return text;
}

// Writes text to path through a new file beside it, put on the disk and
// renamed over path.
bool WriteDurably(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".new";
  platform::RemoveFile(temporary);
  std::unique_ptr<platform::File> file =
      platform::File::Open(temporary, platform::File::Mode::kCreateNew);
  if (!file || !file->Write(text.data(), text.size()) || !file->Sync() || !file->Close()) {
    file.reset();
    platform::RemoveFile(temporary);
    return false;
  }
  return platform::RenameOver(temporary, path);
}

std::uint64_t FileLength(const std::string& path) {
  std::unique_ptr<platform::File> file = platform::File::Open(path, platform::File::Mode::kRead);
  if (!file) return 0;
  return file->Length().value_or(0);
}

// Whether the file at path is the package the feed lists.
bool IsComplete(const std::string& path, const FeedPackage& package) {
  std::unique_ptr<platform::File> file = platform::File::Open(path, platform::File::Mode::kRead);
  if (!file || file->Length().value_or(0) != package.size) return false;
  FeedHasher hasher;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const std::size_t got = file->Read(buffer.data(), buffer.size());
    if (got == 0) break;
    hasher.Add(buffer.data(), got);
  }
  return hasher.Finish() == package.blake2b;
}

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The feed file in memory, at most feed::kMaxSize bytes.
class MemorySink final : public platform::DownloadSink {
 public:
  bool Start(const platform::DownloadStart&) override {
    bytes.clear();
    return true;
  }
  bool Write(const void* data, std::size_t size) override {
    if (bytes.size() + size > feed::kMaxSize) return false;
    const auto* begin = static_cast<const std::uint8_t*>(data);
    bytes.insert(bytes.end(), begin, begin + size);
    return true;
  }
  std::vector<std::uint8_t> bytes;
};

// A package's bytes into NAME.part: appended where a resumed range starts,
// from the beginning when the server sends the whole file, never past the
// size the feed declares; each byte kept is hashed on the way.
class PartFileSink final : public platform::DownloadSink {
 public:
  PartFileSink(std::string partPath, std::uint64_t have, std::uint64_t size,
               std::atomic<std::uint64_t>& received, BackgroundHasher& hasher)
      : m_partPath(std::move(partPath)),
        m_have(have),
        m_size(size),
        m_received(received),
        m_hasher(hasher) {}

  bool Start(const platform::DownloadStart& start) override {
    if (start.offset == 0) {
      m_file = platform::File::Open(m_partPath, platform::File::Mode::kWrite);
      m_have = 0;
      m_hasher.Reset();
    } else {
      if (start.offset != m_have) return false;
      m_file = platform::File::Open(m_partPath, platform::File::Mode::kReadWrite);
      if (m_file && !m_file->SeekRelative(static_cast<std::int64_t>(m_have))) m_file.reset();
    }
    if (!m_file) {
      m_diskFailed = true;
      return false;
    }
    m_received = m_have;
    // The validator of the bytes about to be written: a later resume
    // continues only while the server's file is still this one.
    WriteDurably(m_partPath + kValidatorSuffix, start.validator);
    return true;
  }

  bool Write(const void* data, std::size_t size) override {
    const std::uint64_t room = m_size - m_have;
    const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(room, size));
    if (taken > 0 && !m_file->Write(data, taken)) {
      m_diskFailed = true;
      return false;
    }
    m_hasher.Add(data, taken);
    m_have += taken;
    m_received = m_have;
    // More than the feed declares is not the package.
    return taken == size;
  }

  // Flushes what was written; false when the disk refused it.
  bool Finish() {
    if (m_file && !m_file->Close()) m_diskFailed = true;
    m_file.reset();
    return !m_diskFailed;
  }
  bool DiskFailed() const { return m_diskFailed; }

 private:
  std::string m_partPath;
  std::uint64_t m_have;
  std::uint64_t m_size;
  std::atomic<std::uint64_t>& m_received;
  BackgroundHasher& m_hasher;
  std::unique_ptr<platform::File> m_file;
  bool m_diskFailed = false;
};

// The hasher fed with the first length bytes of the file at path; false
// when they cannot be read.
bool HashPrefix(const std::string& path, std::uint64_t length, BackgroundHasher& hasher) {
  hasher.Reset();
  if (length == 0) return true;
  std::unique_ptr<platform::File> file = platform::File::Open(path, platform::File::Mode::kRead);
  if (!file) return false;
  std::vector<char> buffer(1 << 20);
  while (length > 0) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
    const std::size_t got = file->Read(buffer.data(), want);
    if (got != want) return false;
    hasher.Add(buffer.data(), got);
    length -= got;
  }
  return true;
}

std::string SpeedText(double bytesPerSecond) {
  char text[32];
  if (bytesPerSecond >= 1024.0 * 1024.0) {
    std::snprintf(text, sizeof text, "%.1f MB/s", bytesPerSecond / (1024.0 * 1024.0));
  } else {
    std::snprintf(text, sizeof text, "%.0f KB/s", bytesPerSecond / 1024.0);
  }
  return text;
}

}  // namespace

FeedSettings FeedOfBuild(const std::string& url, const PublisherKeys& keys) {
  FeedSettings settings;
  settings.keys = keys;
  settings.game = VELMORA_GAME_ID;
  if (!keys.IsEmpty()) settings.url = url;
  return settings;
}

std::string DownloadStatusText(const DownloadProgress& progress) {
  const int percent =
      progress.total == 0 ? 0 : static_cast<int>(progress.received * 100 / progress.total);
  std::string speed;
  std::string left;
  if (progress.bytesPerSecond > 0) {
    speed = SpeedText(progress.bytesPerSecond);
    left = TimeLeftText(static_cast<long long>(
        static_cast<double>(progress.total - progress.received) / progress.bytesPerSecond + 0.5));
  }
  return DownloadingStatus(progress.name, percent, speed, left);
}

std::uint64_t ReadSeenSerial(const std::string& gameDir) {
  const std::optional<std::string> text =
      ReadSmallFile(PackageDirectory(gameDir) + kSerialFileName, 32);
  if (!text) return 0;
  std::uint64_t serial = 0;
  for (const char c : *text) {
    if (c < '0' || c > '9') break;
    serial = serial * 10 + static_cast<std::uint64_t>(c - '0');
    if (serial > feed::kMaxInteger) return feed::kMaxInteger;
  }
  return serial;
}

bool WriteSeenSerial(const std::string& gameDir, std::uint64_t serial) {
  return WriteDurably(PackageDirectory(gameDir) + kSerialFileName, std::to_string(serial) + "\n");
}

CFeedPackageSource::CFeedPackageSource(FeedSettings settings,
                                       std::function<void(const std::string&)> tell,
                                       std::function<void(const DownloadProgress&)> progress,
                                       std::function<void(const std::string&)> note)
    : m_settings(std::move(settings)),
      m_tell(std::move(tell)),
      m_progress(std::move(progress)),
      m_note(std::move(note)) {
  if (!m_settings.url.empty() && m_settings.url.back() != '/') m_settings.url += '/';
}

void CFeedPackageSource::Note(const std::string& text) {
  if (!m_note) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_pendingNotes.push_back(text);
}

void CFeedPackageSource::HandOverNotes() {
  std::vector<std::string> notes;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    notes.swap(m_pendingNotes);
  }
  for (const std::string& note : notes) m_note(note);
}

CFeedPackageSource::~CFeedPackageSource() {
  m_cancel = true;
  if (m_thread.joinable()) m_thread.join();
}

std::optional<std::int32_t> CFeedPackageSource::Plan(const std::string& gameDir,
                                                     PackedVersion installed,
                                                     std::int32_t firstBuild) {
  if (m_settings.url.empty()) return std::nullopt;
  platform::Downloader downloader;
  platform::DownloadRequest request;
  request.url = m_settings.url + std::string(feed::kFileName);
  request.extraCaFile = m_settings.extraCaFile;
  request.lowSpeedBytes = m_settings.lowSpeedBytes;
  request.lowSpeedSeconds = m_settings.lowSpeedSeconds;
  request.cancel = &m_cancel;
  MemorySink sink;
  const platform::DownloadResult fetched = downloader.Get(request, sink);
  if (m_cancel) return std::nullopt;
  if (fetched.outcome != platform::DownloadOutcome::kDone) {
    Note(request.url + ": " + platform::DownloadOutcomeText(fetched.outcome) + ": " +
         fetched.detail);
    HandOverNotes();
    m_tell(kFeedUnreadableText);
    return std::nullopt;
  }
  const std::uint64_t seen = ReadSeenSerial(gameDir);
  const FeedReading reading =
      ReadFeed(sink.bytes, m_settings.keys, {m_settings.game, NowSeconds(), seen});
  if (!reading.feed) {
    Note(request.url + ": " + FeedRefusalText(reading.refusal) + ": " + reading.detail);
    HandOverNotes();
    m_tell(kFeedRefusedText);
    return std::nullopt;
  }
  const Feed& accepted = *reading.feed;
  // Kept before anything is downloaded: an older feed served later, by a
  // mirror that lags or by someone who kept it, is refused from now on.
  if (accepted.serial > seen) WriteSeenSerial(gameDir, accepted.serial);
  m_bases = {m_settings.url};
  m_bases.insert(m_bases.end(), accepted.mirrors.begin(), accepted.mirrors.end());

  const std::string packageDir = PackageDirectory(gameDir);
  std::int32_t build = firstBuild;
  for (; build <= 0xFFFF; ++build) {
    const PackedVersion version = installed.WithBuild(static_cast<std::uint32_t>(build));
    const std::string path = packageDir + PackageFileName(version);
    const FeedPackage* listed = accepted.Find(version);
    if (listed == nullptr) {
      // A package the player put there that the feed does not know is
      // applied as ever; its own signature still decides.
      if (platform::PathExists(path)) continue;
      break;
    }
    if (IsComplete(path, *listed)) continue;
    m_jobs.push_back({*listed, path});
  }
  return build - 1;
}

void CFeedPackageSource::Start() {
  if (m_jobs.empty() || m_thread.joinable()) return;
  m_thread = std::thread([this] { DownloadAll(); });
}

void CFeedPackageSource::DownloadAll() {
  for (Job& job : m_jobs) {
    const bool fetched = !m_cancel && Fetch(job);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      job.state = fetched ? State::kDone : State::kFailed;
    }
    m_changed.notify_all();
    if (!fetched) {
      // A later package cannot be applied without this one.
      std::lock_guard<std::mutex> lock(m_mutex);
      for (Job& later : m_jobs) {
        if (later.state == State::kPending) later.state = State::kFailed;
      }
      m_changed.notify_all();
      return;
    }
  }
}

bool CFeedPackageSource::Fetch(Job& job) {
  const std::string part = job.path + kPartSuffix;
  const std::string validatorPath = part + kValidatorSuffix;
  const std::uint64_t size = job.package.size;
  std::atomic<std::uint64_t>& received = *job.received;
  platform::Downloader downloader;
  // The hash runs along with the download; a part file left by an earlier
  // run is read once to catch up with it.
  BackgroundHasher hasher;
  std::uint64_t hashed = 0;
  // One more whole download after a hash that did not match, then no more.
  for (int wholeTries = 0; wholeTries < 2; ++wholeTries) {
    std::size_t base = 0;
    std::size_t basesWithoutProgress = 0;
    for (;;) {
      if (m_cancel) return false;
      std::uint64_t have = FileLength(part);
      if (have > size) {
        platform::RemoveFile(part);
        have = 0;
      }
      if (hashed != have && !HashPrefix(part, have, hasher)) {
        platform::RemoveFile(part);
        have = 0;
        hasher.Reset();
      }
      hashed = have;
      received = have;
      if (have == size) break;
      platform::DownloadRequest request;
      request.url = m_bases[base] + job.package.file;
      request.from = have;
      if (have > 0) request.validator = ReadSmallFile(validatorPath, 1024).value_or("");
      // Without a validator the bytes held cannot be vouched for.
      if (have > 0 && request.validator.empty()) request.from = 0;
      request.extraCaFile = m_settings.extraCaFile;
      request.lowSpeedBytes = m_settings.lowSpeedBytes;
      request.lowSpeedSeconds = m_settings.lowSpeedSeconds;
      request.cancel = &m_cancel;
      PartFileSink sink(part, request.from, size, received, hasher);
      // What the server said matters less than what arrived: any new byte
      // is a reason to resume at once, none a reason to try the next address.
      const platform::DownloadResult result = downloader.Get(request, sink);
      const bool written = sink.Finish();
      if (!written || sink.DiskFailed()) {
        Note(part + ": cannot be written");
        return false;
      }
      if (m_cancel) return false;
      const std::uint64_t now = FileLength(part);
      hashed = received;
      if (now > have || (request.from == 0 && now > 0)) {
        basesWithoutProgress = 0;
        continue;
      }
      // Nothing came from this address: the next one, until all failed.
      Note(request.url + ": " + platform::DownloadOutcomeText(result.outcome) + ": " +
           result.detail);
      if (++basesWithoutProgress >= m_bases.size()) return false;
      base = (base + 1) % m_bases.size();
    }
    // Not put on the disk before the rename: a package torn by a power cut
    // fails the feed's hash (or, offline, its signature) and is fetched again.
    if (hasher.Finish() == job.package.blake2b) {
      platform::RemoveFile(validatorPath);
      return platform::RenameOver(part, job.path);
    }
    // Bytes that are not the package the feed lists: never kept.
    Note(job.package.file + ": the bytes downloaded are not the feed's (BLAKE2b-256)");
    platform::RemoveFile(part);
    platform::RemoveFile(validatorPath);
    hashed = 0;
  }
  return false;
}

bool CFeedPackageSource::WaitFor(const PackageStep& step) {
  Job* job = nullptr;
  for (Job& candidate : m_jobs) {
    if (candidate.package.file == step.name) job = &candidate;
  }
  if (job == nullptr) return true;  // in var/kiv/ already
  auto lastTime = Clock::now();
  std::uint64_t lastBytes = 0;
  bool first = true;
  double speed = 0;
  std::unique_lock<std::mutex> lock(m_mutex);
  while (job->state == State::kPending) {
    const std::uint64_t received = job->received->load();
    lock.unlock();
    const auto now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - lastTime).count();
    if (first) {
      lastBytes = received;
      first = false;
    } else if (seconds >= 0.5) {
      const double current =
          static_cast<double>(received - std::min(received, lastBytes)) / seconds;
      speed = speed == 0 ? current : speed * 0.7 + current * 0.3;
      lastBytes = received;
      lastTime = now;
    }
    HandOverNotes();
    m_progress({job->package.file, received, job->package.size, speed});
    lock.lock();
    m_changed.wait_for(lock, std::chrono::milliseconds(250));
  }
  const bool done = job->state == State::kDone;
  lock.unlock();
  HandOverNotes();
  return done;
}

}  // namespace velmora
