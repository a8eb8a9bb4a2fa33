#include "publish/delta_builder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "console/console_text.h"
#include "install/game_folder.h"
#include "keys/key_files.h"
#include "console/output.h"
#include "patch/archive_forms.h"
#include "patch/delta_match.h"
#include "platform/machine_memory.h"
#include "patch/program_forms.h"
#include "patch/package2_signature.h"
#include "patch/package2_writer.h"
#include "console/progress_line.h"
#include "console/terminal.h"

namespace velmora::tool {

namespace {

// Files at least this large are matched one at a time on every core (the
// matcher splits the new content into windows); smaller ones side by side,
// each on one core, which keeps every core busy on a tree of small files.
constexpr std::uintmax_t kLargeFile = std::uintmax_t{8} << 20;

struct Made {
  ByteVector section;
  std::string line;
  std::string note;  // printed before line when not empty
};

// What the matching of one file may take besides its suffix array: both
// files, the script (at most about the new size) and the section made of
// it.
std::uint64_t HeldBesideIndex(std::uint64_t oldSize, std::uint64_t newSize) {
  return oldSize + 3 * newSize;
}

// What the builder is doing, drawn on a terminal as one line per phase
// ("velmora-patch: sorting NAME 12 s", "velmora-patch: matching NAME  42%",
// then "checking NAME": the hashes and the applier's own rebuild of it).
// A phase that cannot say how far it is shows its seconds instead. A
// thread of its own redraws the line, so that a phase that reports
// nothing for minutes (the suffix sort) still shows that it runs; the
// workers report from their own threads.
class BuildProgress {
 public:
  explicit BuildProgress(bool terminal) : m_start(std::chrono::steady_clock::now()) {
    if (terminal) m_ticker = std::jthread([this](std::stop_token stop) { Tick(stop); });
  }
  ~BuildProgress() { End(); }
  BuildProgress(const BuildProgress&) = delete;
  BuildProgress& operator=(const BuildProgress&) = delete;

  // Ends the line of the phase before and starts another; total 0 for one
  // that has no measure. The same lead again keeps the line.
  void Phase(const std::string& lead, std::uint64_t total) {
    const std::lock_guard<std::mutex> lock(m_lock);
    if (m_line && lead == m_lead) return;
    m_lead = lead;
    m_done = 0;
    m_total = total;
    m_line.reset();
    if (m_ticker.joinable()) m_line.emplace("velmora-patch: " + lead, false, m_start);
    DrawLocked();
  }
  void Add(std::uint64_t bytes) {
    const std::lock_guard<std::mutex> lock(m_lock);
    m_done += bytes;
    DrawLocked();
  }
  // When the build began: the lines after it (the compression's) are drawn
  // at once when it has taken a while already.
  std::chrono::steady_clock::time_point Start() const { return m_start; }
  // Ends the line before the section lines are printed.
  void End() {
    if (m_ticker.joinable()) {
      m_ticker.request_stop();
      m_wake.notify_all();
      m_ticker.join();
    }
    const std::lock_guard<std::mutex> lock(m_lock);
    m_line.reset();
  }

 private:
  void DrawLocked() {
    if (!m_line) return;
    if (m_total == 0) {
      m_line->UpdateElapsed();
    } else {
      m_line->Update(std::min(m_done, m_total), m_total);
    }
  }
  void Tick(const std::stop_token& stop) {
    std::unique_lock<std::mutex> lock(m_lock);
    while (!stop.stop_requested()) {
      DrawLocked();
      m_wake.wait_for(lock, stop, std::chrono::milliseconds(200), [] { return false; });
    }
  }

  std::chrono::steady_clock::time_point m_start;
  std::mutex m_lock;
  std::condition_variable_any m_wake;
  std::optional<ProgressLine> m_line;
  std::string m_lead;
  std::uint64_t m_done = 0;
  std::uint64_t m_total = 0;
  std::jthread m_ticker;  // last: stopped before the members it reads go
};

// own: this file alone is at work, and has a line for each of its phases
// (reading, sorting, matching); else it adds its bytes to the one matching
// line of the files matched side by side.
Made MakeSection(const std::string& name, const std::optional<std::filesystem::path>& oldPath,
                 const std::filesystem::path& newPath, unsigned threads, bool plain,
                 BuildProgress& progress, bool own, std::uint64_t memory,
                 std::uint64_t indexMemory) {
  const auto phase = [&](const char* what, std::uint64_t total) {
    if (own) progress.Phase(std::string(what) + " " + Shown(name), total);
  };
  const auto read = [&](std::uint64_t bytes) {
    if (own) progress.Add(bytes);
  };
  if (own) {
    std::error_code ec;
    std::uint64_t total = std::filesystem::file_size(newPath, ec);
    if (oldPath) total += std::filesystem::file_size(*oldPath, ec);
    phase("reading", ec ? 0 : total);
  }
  // A file of its own has its old version read beside the new one: the
  // two reads (and the system's work of giving them memory) overlap.
  std::future<std::vector<std::uint8_t>> oldRead;
  if (oldPath) {
    oldRead = std::async(own ? std::launch::async : std::launch::deferred,
                         [&] { return ReadWholeFile(*oldPath, read); });
  }
  const std::vector<std::uint8_t> newBytes = ReadWholeFile(newPath, read);
  Made made;
  if (!oldPath) {
    if (!own) progress.Add(newBytes.size());
    made.section = FileSectionBytes(name, newBytes);
    made.line = "add     " + Shown(name) + " (" + Counted(newBytes.size(), "byte", "bytes") + ")";
    return made;
  }
  const std::vector<std::uint8_t> oldBytes = oldRead.get();
  package::DeltaMatchOptions options;
  options.threads = threads;
  options.indexMemory = indexMemory;
  if (const std::optional<std::size_t> window =
          package::OldWindowBytes(oldBytes.size(), indexMemory)) {
    made.note = "windows " + Shown(name) + " (the old file matched in windows of " +
                Counted(*window, "byte", "bytes") + ", within --memory " +
                Counted(memory, "byte", "bytes") + ")";
  }
  std::uint64_t reported = 0;
  options.phase = [&](package::MatchPhase now) {
    if (now == package::MatchPhase::kSorting) {
      phase("sorting", 0);
    } else {
      // A second match (a program's labelled forms) goes on in the line.
      phase("matching", newBytes.size());
      if (own) progress.Add(reported);
    }
  };
  options.progress = [&](std::uint64_t done, std::uint64_t total) {
    // The matcher counts in its own units; they become this file's bytes.
    const std::uint64_t bytes = total == 0 ? 0 : newBytes.size() * done / total;
    if (bytes > reported) progress.Add(bytes - reported);
    reported = std::max(reported, bytes);
  };
  const auto counts = [](const package::DeltaScript& script) {
    std::uint64_t copied = 0;
    for (const package::DeltaCommand& command : script.commands) {
      if (command.op == package::DeltaOp::kCopy) copied += command.length;
    }
    return "copied " + std::to_string(copied) + ", added " +
           std::to_string(script.addBytes.size()) + ", literal " +
           Counted(script.literalBytes.size(), "byte", "bytes");
  };
  // A file changed only in place costs a scan, as in format 1. Not for
  // --plain, which writes what the first format-2 publishers wrote.
  // The look for changes in place, and for a program's or an archive's
  // forms, before any sort.
  phase("scanning", 0);
  if (const std::optional<package::DeltaScript> inPlace =
          plain ? std::nullopt : package::InPlaceDelta(oldBytes, newBytes)) {
    progress.Add(newBytes.size());
    made.note.clear();  // no suffix array: no windows
    phase("checking", 0);
    made.section = DeltaSectionBytes(name, oldBytes, newBytes, *inPlace);
    made.line = "delta   " + Shown(name) + " (" + counts(*inPlace) + ")";
    return made;
  }
  // Beside the commands, pieces of the new content (or form) as zstd frames
  // against the old, wherever those are smaller; not for --plain. Their
  // compression has a line of its own, in seconds, before the check goes on.
  std::optional<package::ReferenceFrameOptions> frames;
  if (!plain) {
    frames =
        package::ReferenceFrameOptions{.threads = threads,
                                       .memory = memory,
                                       .progress = [&](std::uint64_t done, std::uint64_t total) {
                                         phase(done < total ? "framing" : "checking", 0);
                                       }};
  }
  if (!plain) {
    // A program: the plain bytes are matched first (the first half of this
    // file's progress), then the labelled forms; the smaller section of the
    // two is kept, so labels never cost more than they gain.
    package::DeltaMatchOptions first = options;
    first.progress = [&](std::uint64_t done, std::uint64_t total) {
      options.progress(done, 2 * total);
    };
    if (std::optional<package::ProgramForms> forms =
            package::FindProgramForms(oldBytes, newBytes, first)) {
      package::DeltaMatchOptions second = options;
      second.progress = [&](std::uint64_t done, std::uint64_t total) {
        options.progress(total + done, 2 * total);
      };
      const package::DeltaScript script =
          package::MatchDelta(forms->oldForm, forms->newForm, second);
      phase("checking", 0);
      made.section = DeltaSectionBytes(name, oldBytes, newBytes, forms->plain,
                                       package2::kMaxBlockStream, frames);
      made.line = "delta   " + Shown(name) + " (" + counts(forms->plain) + ")";
      try {
        ByteVector labelled =
            TransformedDeltaSectionBytes(name, oldBytes, newBytes, package2::kTransformLabels,
                                         package::EncodeLabelRecipe(forms->recipe), forms->oldForm,
                                         forms->newForm, script, package2::kMaxBlockStream, frames);
        const std::size_t kept = static_cast<std::size_t>(
            std::count_if(forms->recipe.shifts.begin(), forms->recipe.shifts.end(),
                          [](const auto& shift) { return shift.has_value(); }));
        // Compared as a fast zstd level compresses them.
        if (CompressZstd(labelled, 3, 1).size() < CompressZstd(made.section, 3, 1).size()) {
          made.section = std::move(labelled);
          made.line = "program " + Shown(name) + " (" + Counted(kept, "label", "labels") +
                      " kept, " + std::to_string(forms->recipe.added.size()) + " new; " +
                      counts(script) + ")";
        }
      } catch (const std::invalid_argument&) {
        // The applier's code did not rebuild the program: plain bytes.
      }
      if (newBytes.size() > reported) progress.Add(newBytes.size() - reported);
      return made;
    }
    if (std::optional<package::DeflateForms> forms =
            package::FindDeflateForms(oldBytes, newBytes, threads)) {
      const package::DeltaScript script =
          package::MatchDelta(forms->oldForm, forms->newForm, options);
      try {
        // The section is made only when the applier's code rebuilds the
        // new file from it; else the file is matched as plain bytes.
        phase("checking", 0);
        made.section =
            DeflateDeltaSectionBytes(name, oldBytes, newBytes, forms->recipe, forms->oldForm,
                                     forms->newForm, script, package2::kMaxBlockStream, frames);
        if (newBytes.size() > reported) progress.Add(newBytes.size() - reported);
        made.line = "archive " + Shown(name) + " (" +
                    Counted(forms->recipe.newRanges.size(), "stream", "streams") + " inflated; " +
                    counts(script) + ")";
        return made;
      } catch (const std::invalid_argument&) {
        // zlib did not give the archive's bytes back: plain bytes below.
      }
    }
  }
  const package::DeltaScript script = package::MatchDelta(oldBytes, newBytes, options);
  if (newBytes.size() > reported) progress.Add(newBytes.size() - reported);
  phase("checking", 0);
  made.section =
      DeltaSectionBytes(name, oldBytes, newBytes, script, package2::kMaxBlockStream, frames);
  made.line = "delta   " + Shown(name) + " (" + counts(script) + ")";
  return made;
}

}  // namespace

Package2Builder::Package2Builder(const PublishOptions& options)
    : m_signingKey(options.signKeyFile
                       ? std::optional<SecretKey>(LoadSecretKey(*options.signKeyFile))
                       : std::nullopt),
      m_options(options) {}

void Package2Builder::AddDelta(const std::string& name, std::filesystem::path oldPath,
                               std::filesystem::path newPath) {
  m_entries.push_back({name, std::move(oldPath), std::move(newPath)});
}

void Package2Builder::AddFile(const std::string& name, std::filesystem::path path) {
  m_entries.push_back({name, std::nullopt, std::move(path)});
}

std::vector<std::uint8_t> Package2Builder::Finish() {
  // Two entries that name one file (by the updaters' rule on this system)
  // would make a package every updater here refuses.
  std::map<std::string, const std::string*> names;
  for (const Entry& entry : m_entries) {
    const auto [at, inserted] =
        names.emplace(GameFolder::SameFileKey(entry.name, GameFolder::ThisSystem()), &entry.name);
    if (!inserted) {
      throw std::runtime_error("'" + *at->second + "' and '" + entry.name +
                               "' name the same file; a package may write a file once");
    }
  }
  // The settings file records the version: its section comes last.
  std::stable_partition(m_entries.begin(), m_entries.end(), [](const Entry& entry) {
    return !GameFolder::IsSettingsFileName(entry.name);
  });
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::optional<Made>> made(m_entries.size());
  std::vector<std::size_t> small;
  std::vector<std::uintmax_t> sizes(m_entries.size(), 0);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < m_entries.size(); ++i) {
    std::error_code ec;
    sizes[i] = std::filesystem::file_size(m_entries[i].newPath, ec);
    if (ec) sizes[i] = 0;
    total += sizes[i];
  }
  std::vector<std::uintmax_t> oldSizes(m_entries.size(), 0);
  for (std::size_t i = 0; i < m_entries.size(); ++i) {
    std::error_code ec;
    if (m_entries[i].oldPath) oldSizes[i] = std::filesystem::file_size(*m_entries[i].oldPath, ec);
    if (ec) oldSizes[i] = 0;
  }
  const std::uint64_t memory =
      m_options.memory ? *m_options.memory : platform::PhysicalMemoryBytes() / 2;
  // What is left of memory for one suffix array, when sections of this
  // many bytes are held already and this many files match side by side;
  // at least 1, for the smallest windows, when nothing is left.
  const auto indexMemory = [&](std::size_t i, std::uint64_t held, std::uint64_t sideBySide) {
    if (memory == 0) return std::uint64_t{0};
    const std::uint64_t share = (memory > held ? memory - held : 0) / sideBySide;
    const std::uint64_t beside = HeldBesideIndex(oldSizes[i], sizes[i]);
    return share > beside ? share - beside : 1;
  };
  BuildProgress progress(StandardErrorIsTerminal());
  std::uint64_t smallTotal = total;
  std::uint64_t held = 0;
  for (std::size_t i = 0; i < m_entries.size(); ++i) {
    const Entry& entry = m_entries[i];
    if (entry.oldPath && sizes[i] >= kLargeFile) {
      made[i] = MakeSection(entry.name, entry.oldPath, entry.newPath, cores, m_options.plain,
                            progress, true, memory, indexMemory(i, held, 1));
      held += made[i]->section.size();
      smallTotal -= sizes[i];
    } else {
      small.push_back(i);
    }
  }
  if (!small.empty()) progress.Phase("matching", smallTotal);
  const auto workerCount = static_cast<unsigned>(std::clamp<std::size_t>(small.size(), 1, cores));
  const std::uint64_t heldBefore = held;
  std::atomic<std::size_t> next{0};
  std::mutex failureLock;
  std::exception_ptr failure;
  const auto work = [&] {
    for (std::size_t k = next++; k < small.size(); k = next++) {
      const Entry& entry = m_entries[small[k]];
      try {
        made[small[k]] =
            MakeSection(entry.name, entry.oldPath, entry.newPath, 1, m_options.plain, progress,
                        false, memory, indexMemory(small[k], heldBefore, workerCount));
      } catch (...) {
        const std::lock_guard<std::mutex> lock(failureLock);
        if (!failure) failure = std::current_exception();
        next = small.size();
      }
    }
  };
  {
    std::vector<std::jthread> workers;
    for (unsigned t = 1; t < workerCount; ++t) workers.emplace_back(work);
    work();
  }
  progress.End();
  if (failure) std::rethrow_exception(failure);

  Package2Options options;
  if (m_options.level) options.level = *m_options.level;
  // Beside the compressor: the sections, the body made of them and what it
  // compresses to, at most its size.
  std::uint64_t body = 0;
  for (const std::optional<Made>& section : made) body += section->section.size();
  if (memory != 0) options.memory = memory > 3 * body ? memory - 3 * body : 1;
  // Where the body is at most twice the largest file (its delta, or the
  // file itself and a little more), the compressors' threads stay within 8
  // times that file, or what the matching took already if that was more:
  // more threads would raise the diff's peak for a body they compress
  // little faster. A larger body (of many files) is not held to it.
  std::uint64_t largest = 0;
  for (std::size_t i = 0; i < m_entries.size(); ++i)
    largest = std::max<std::uint64_t>({largest, sizes[i], oldSizes[i]});
  if (body <= 2 * largest) {
    options.threadMemory = std::max(8 * largest, platform::PeakResidentBytes()) - 3 * body;
  }
  Package2Writer writer(m_options.version, options);
  for (std::optional<Made>& section : made) {
    if (!section->note.empty()) PrintResult(section->note);
    PrintResult(section->line);
    writer.Section(section->section);
    section.reset();
  }
  ByteVector file;
  if (m_options.plain || m_options.level) {
    file = writer.Build();
  } else {
    // The smallest of zstd's usual level, its ultra level within the
    // decoder's window, and xz, each with its name as the report shows it.
    static constexpr BodyCompression kChoices[] = {{package2::kCompressionZstd, 19},
                                                   {package2::kCompressionZstd, 22},
                                                   {package2::kCompressionXz, 9}};
    static constexpr const char* kNames[] = {"zstd -19", "zstd --ultra -22", "xz -9"};
    std::vector<std::uint64_t> sizes;
    {
      std::optional<ProgressLine> compressing;
      if (StandardErrorIsTerminal())
        compressing.emplace("velmora-patch: compressing", false, progress.Start());
      file = writer.BuildSmallest(kChoices, &sizes, [&](std::uint64_t done, std::uint64_t total) {
        if (compressing) compressing->Update(done, total);
      });
      // The last choice's end is reported by no call of its own.
      if (compressing) compressing->Update(1, 1);
    }
    std::string line;
    std::size_t chosen = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      // 0: a choice that one thread of it would take more than --memory,
      // or more than the bound of its threads.
      if (sizes[i] != 0 && sizes[i] < sizes[chosen]) chosen = i;
      const bool overMemory =
          options.memory != 0 && ZstdWorkerMemory(kChoices[i].level, body) > options.memory;
      line += std::string(i == 0 ? "" : ", ") + kNames[i] + " " +
              (sizes[i] != 0 ? Counted(sizes[i], "byte", "bytes")
               : overMemory  ? std::string("not tried within --memory")
                             : std::string("not tried within 8 times the largest file"));
    }
    PrintResult("body    " + std::string(kNames[chosen]) + " (" + line + ")");
  }
  if (!m_signingKey) return file;
  return SignPackage2(file, *m_signingKey);
}

std::optional<KeyId> Package2Builder::SigningKeyId() const {
  if (!m_signingKey) return std::nullopt;
  return m_signingKey->Public().Id();
}

}  // namespace velmora::tool
