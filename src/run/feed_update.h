// The update run's feed step: reads the release feed (docs/feed.md), keeps
// the highest serial seen in var/kiv/feed.serial, and downloads the
// packages the feed lists that var/kiv/ lacks, one after the other on a
// thread of its own, so that a package is applied while the next one
// downloads. A download goes to NAME.part, is resumed where it stopped
// while the server's file is the same, is cut off at the size the feed
// declares, and becomes NAME only once its hash is the feed's.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "run/update_run.h"
#include "feed/feed.h"

namespace velmora {

struct FeedSettings {
  std::string url;          // the release folder's address; empty: no feed
  PublisherKeys keys;       // a feed signed by none of them is refused
  std::string game;         // the game identity the feed must name
  std::string extraCaFile;  // a certificate authority besides the system's (tests)
  // The minimum speed of a download over its window (platform/download.h).
  std::uint32_t lowSpeedBytes = 1024;
  std::uint32_t lowSpeedSeconds = 30;
};

// The feed a build reads on its own: url (BuiltInFeedUrl()), checked with
// keys; no address when there are no keys to check a feed with.
FeedSettings FeedOfBuild(const std::string& url, const PublisherKeys& keys);

// How far the package being waited for has come.
struct DownloadProgress {
  std::string name;
  std::uint64_t received = 0;  // bytes in NAME.part
  std::uint64_t total = 0;     // the size the feed declares
  double bytesPerSecond = 0;   // 0 while it cannot be told
};

// The patch line's text for progress ("正在下载 patch1.2.6.vlmr  42%  1.5 MB/s  还需 12 秒").
std::string DownloadStatusText(const DownloadProgress& progress);

class CFeedPackageSource final : public PackageFeedPort {
 public:
  // tell shows a player text; progress is called on the waiting thread
  // while WaitFor waits, a few times a second; note, when set, gets why a
  // feed was not used or a package not taken, in English, for a log.
  CFeedPackageSource(FeedSettings settings, std::function<void(const std::string&)> tell,
                     std::function<void(const DownloadProgress&)> progress,
                     std::function<void(const std::string&)> note = nullptr);
  // Stops a download that is under way (its part file stays for the next
  // run) and waits for its thread.
  ~CFeedPackageSource() override;
  CFeedPackageSource(const CFeedPackageSource&) = delete;
  CFeedPackageSource& operator=(const CFeedPackageSource&) = delete;

  std::optional<std::int32_t> Plan(const std::string& gameDir, PackedVersion installed,
                                   std::int32_t firstBuild) override;
  void Start() override;
  bool WaitFor(const PackageStep& step) override;
  bool Stopped() const override { return m_cancel.load(); }

  // From any thread: stops the downloads soon; WaitFor then returns false.
  void Cancel() { m_cancel = true; }
  bool Cancelled() const { return m_cancel.load(); }

 private:
  enum class State { kPending, kDone, kFailed };
  struct Job {
    FeedPackage package;
    std::string path;  // var/kiv/NAME
    State state = State::kPending;
    // Bytes in the part file, written by the download thread as they
    // arrive and read by WaitFor.
    std::shared_ptr<std::atomic<std::uint64_t>> received =
        std::make_shared<std::atomic<std::uint64_t>>(0);
  };

  void DownloadAll();
  bool Fetch(Job& job);
  void Note(const std::string& text);
  // On the waiting thread: the notes so far to m_note.
  void HandOverNotes();

  FeedSettings m_settings;
  std::function<void(const std::string&)> m_tell;
  std::function<void(const DownloadProgress&)> m_progress;
  std::function<void(const std::string&)> m_note;
  // Notes of the download thread, handed to m_note by the waiting thread.
  std::vector<std::string> m_pendingNotes;
  std::vector<std::string> m_bases;  // the feed's folder, then its mirrors
  std::vector<Job> m_jobs;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::atomic<bool> m_cancel{false};
  std::thread m_thread;
};

// The highest feed serial this installation has accepted (0: none), and
// its durable update.
std::uint64_t ReadSeenSerial(const std::string& gameDir);
bool WriteSeenSerial(const std::string& gameDir, std::uint64_t serial);

}  // namespace velmora
