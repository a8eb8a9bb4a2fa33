#include "publish/delta_builder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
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
#include "patch/parallel_items.h"
#include "patch/program_forms.h"
#include "patch/package2_signature.h"
#include "patch/package2_writer.h"
#include "platform/file.h"
#include "platform/freed_memory.h"
#include "publish/spill_store.h"
#include "console/progress_line.h"
#include "console/terminal.h"

namespace velmora::tool {

namespace {

// Files at least this large are matched one at a time on every core (the
// matcher splits the new content into windows); smaller ones side by side,
// each on one core, which keeps every core busy on a tree of small files.
constexpr std::uintmax_t kLargeFile = std::uintmax_t{8} << 20;

struct Made {
  std::unique_ptr<SpillStore> section;
  std::string line;
  std::string note;  // printed before line when not empty
};

// What the matching of one file may take beside its suffix array and the
// old bytes that array is of: the script, whose streams are at most the
// new size and whose commands an eighth of it, and the blocks of the
// section on their way to its store (at most twice a small file's, 32 MiB
// of a large one's). The files themselves are mapped, and what the
// matcher is done with leaves memory.
std::uint64_t HeldBesideIndex(std::uint64_t newSize) {
  return newSize + newSize / 8 + std::min(2 * newSize, std::uint64_t{32} << 20) +
         (std::uint64_t{64} << 10);
}

// What a program's or an archive's forms take, both files' forms and
// matching them with the plain bytes' match, at most.
std::uint64_t FormsMemory(std::uint64_t oldSize, std::uint64_t newSize) {
  return 8 * (oldSize + newSize);
}

// Sections up to this size stay in memory (within the budget all share);
// larger ones go to a temporary file as they are written.
constexpr std::size_t kSectionInMemory = std::size_t{4} << 20;

std::unique_ptr<platform::MappedFile> MapToRead(const std::filesystem::path& path) {
  platform::SystemError error;
  std::unique_ptr<platform::MappedFile> mapped =
      platform::MappedFile::Open(Utf8FromPath(path), &error);
  if (!mapped) {
    throw std::runtime_error("cannot read '" + Utf8FromPath(path) + "': " + OpenProblemText(error));
  }
  return mapped;
}

// The size of a section's bytes as a fast zstd level compresses them on one
// thread, read from its store.
std::uint64_t FastCompressedSize(const SpillStore& section) {
  return CompressZstd(section.Source(), section.Size(), 3, 1, [](std::span<const std::uint8_t>) {});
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

// Where one file's section is made: the temporary file it may go to, the
// budget of section bytes held in memory, --memory and what is left of it
// for the suffix array, and whether its program or archive forms fit.
struct SectionPlace {
  SpillFile& spill;
  std::atomic<std::uint64_t>& budget;
  std::uint64_t memory = 0;
  std::uint64_t indexMemory = 0;
  bool formsFit = true;
  // Where the forms do not fit: what is left of --memory for the frames'
  // compressors beside every page of both files and the script.
  std::uint64_t framesMemory = 0;
};

// own: this file alone is at work, and has a line for each of its phases
// (reading, sorting, matching); else it adds its bytes to the one matching
// line of the files matched side by side.
Made MakeSection(const std::string& name, const std::optional<std::filesystem::path>& oldPath,
                 const std::filesystem::path& newPath, unsigned threads, bool plain,
                 BuildProgress& progress, bool own, const SectionPlace& place) {
  const auto phase = [&](const char* what, std::uint64_t total) {
    if (own) progress.Phase(std::string(what) + " " + Shown(name), total);
  };
  // Mapped, the files are read as the work touches them; this phase is
  // their opening.
  const std::unique_ptr<platform::MappedFile> newMap = MapToRead(newPath);
  const std::unique_ptr<platform::MappedFile> oldMap = oldPath ? MapToRead(*oldPath) : nullptr;
  const std::span<const std::uint8_t> newBytes = newMap->Bytes();
  const std::span<const std::uint8_t> oldBytes =
      oldMap ? oldMap->Bytes() : std::span<const std::uint8_t>();
  if (own) {
    phase("reading", newBytes.size() + oldBytes.size());
    progress.Add(newBytes.size() + oldBytes.size());
  }
  // Bytes of either file the work is done with leave memory; the forms'
  // own bytes are in neither and stay.
  const auto release = [&](std::span<const unsigned char> bytes) {
    newMap->Release(bytes);
    if (oldMap) oldMap->Release(bytes);
  };
  Made made;
  made.section = std::make_unique<SpillStore>(place.spill, kSectionInMemory, place.budget);
  const ByteSink sink = made.section->Sink();
  if (!oldPath) {
    if (!own) progress.Add(newBytes.size());
    WriteFileSection(name, newBytes, sink, release);
    made.line = "add     " + Shown(name) + " (" + Counted(newBytes.size(), "byte", "bytes") + ")";
    return made;
  }
  package::DeltaMatchOptions options;
  options.threads = threads;
  options.indexMemory = place.indexMemory;
  options.release = release;
  if (const std::optional<std::size_t> window =
          package::MatchedOldWindowBytes(oldBytes.size(), place.indexMemory)) {
    made.note = "windows " + Shown(name) + " (the old file matched in windows of " +
                Counted(*window, "byte", "bytes") + ", within --memory " +
                Counted(place.memory, "byte", "bytes") + ")";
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
  const auto finish = [&](const std::string& line) {
    if (newBytes.size() > reported) progress.Add(newBytes.size() - reported);
    made.line = line;
    return std::move(made);
  };
  // A file changed only in place costs a scan, as in format 1. Not for
  // --plain, which writes what the first format-2 publishers wrote.
  // The look for changes in place, and for a program's or an archive's
  // forms, before any sort.
  phase("scanning", 0);
  if (!plain && oldBytes.size() == newBytes.size()) {
    // Such a section's time is that of its two hashes: they begin with the
    // scan, each on a thread of its own, and stop when it finds more.
    HashOnThread oldHash(oldBytes, release);
    HashOnThread newHash(newBytes, release);
    if (const std::optional<package::DeltaScript> inPlace =
            package::InPlaceDelta(oldBytes, newBytes)) {
      made.note.clear();  // no suffix array: no windows
      phase("checking", 0);
      WriteInPlaceSection(name, oldBytes, newBytes, *inPlace, oldHash, newHash, sink);
      release(oldBytes);
      release(newBytes);
      return finish("delta   " + Shown(name) + " (" + counts(*inPlace) + ")");
    }
  }
  release(oldBytes);
  release(newBytes);
  if (!plain && !place.formsFit) {
    made.note = "plain   " + Shown(name) +
                " (not read as a program or an archive: its forms would not fit within "
                "--memory " +
                Counted(place.memory, "byte", "bytes") + ")" +
                (made.note.empty() ? "" : "\n" + made.note);
  }
  // Beside the commands, pieces of the new content (or form) as zstd frames
  // against the old, wherever those are smaller; not for --plain. Their
  // compression has a line of its own, in seconds, before the check goes
  // on. Asked for once the matching is done, so that its compressors keep
  // within 8 times the larger file, or within what the matching took
  // already when that was more, beside what the process holds then and
  // what the section's writing reads back into memory: the contents the
  // frames read from files, and the script that the frames leave. A file
  // too large for its forms gets them only where one compressor fits
  // within --memory beside all of both files' pages, which the frames'
  // pass reads and holds.
  const auto frames = [&](const package::DeltaScript& script,
                          bool filesRead) -> std::optional<package::ReferenceFrameOptions> {
    if (plain) return std::nullopt;
    const std::uint64_t larger = std::max(oldBytes.size(), newBytes.size());
    std::uint64_t bound = std::max<std::uint64_t>(8 * larger, platform::PeakResidentBytes());
    if (place.indexMemory != 0) bound = std::min(bound, place.indexMemory);
    const std::uint64_t beside = platform::ResidentBytes() +
                                 (filesRead ? oldBytes.size() + newBytes.size() : 0) +
                                 script.commands.size() * sizeof(package::DeltaCommand) +
                                 script.addBytes.size() + script.literalBytes.size();
    std::uint64_t memory = bound > beside ? bound - beside : 1;
    if (!place.formsFit) {
      if (place.framesMemory < package::kFrameWorkerMemory) return std::nullopt;
      memory = place.framesMemory;
    }
    return package::ReferenceFrameOptions{.threads = threads,
                                          .memory = memory,
                                          .progress = [&](std::uint64_t done, std::uint64_t total) {
                                            phase(done < total ? "framing" : "checking", 0);
                                          }};
  };
  // A program's section of its plain bytes, made before its forms are, so
  // that neither the forms nor the labels stand beside that match's suffix
  // array or its frames.
  std::unique_ptr<SpillStore> plainSection;
  std::string plainLine;
  if (!plain && place.formsFit) {
    // A program: the plain bytes are matched first (the first half of this
    // file's progress), then the labelled forms; the smaller section of the
    // two is kept, so labels never cost more than they gain.
    // Its headers are looked at first, its references found after the
    // match, which they would take memory from.
    if (package::AreProgramFiles(oldBytes, newBytes)) {
      package::DeltaMatchOptions first = options;
      first.progress = [&](std::uint64_t done, std::uint64_t total) {
        options.progress(done, 2 * total);
      };
      std::optional<package::ProgramForms> forms;
      {
        package::DeltaScript script = package::MatchDelta(oldBytes, newBytes, first);
        phase("checking", 0);
        release(oldBytes);
        release(newBytes);
        plainSection = std::make_unique<SpillStore>(place.spill, kSectionInMemory, place.budget);
        WriteDeltaSection(name, oldBytes, newBytes, script, plainSection->Sink(), release,
                          package2::kMaxBlockStream, frames(script, true));
        plainLine = "delta   " + Shown(name) + " (" + counts(script) + ")";
        // The labels read the commands alone.
        platform::FreeWithPages(script.addBytes);
        platform::FreeWithPages(script.literalBytes);
        if (const std::optional<package::ProgramPair> pair =
                package::FindProgramPair(oldBytes, newBytes)) {
          forms = package::LabelProgramForms(oldBytes, newBytes, *pair, script, release);
        }
        platform::FreeWithPages(script.commands);
      }
      // The plain script, the references and the files' pages leave before
      // the forms are sorted.
      platform::ReturnFreedMemory();
      release(oldBytes);
      release(newBytes);
      if (forms) {
        // The recipe as the section carries it, its labels counted for the
        // report: the decoded one (16 bytes a label) leaves before the sort.
        const std::vector<unsigned char> recipe = package::EncodeLabelRecipe(forms->recipe);
        const std::uint32_t transform = package::LabelTransformOf(forms->recipe);
        const std::size_t kept = static_cast<std::size_t>(
            std::count_if(forms->recipe.shifts.begin(), forms->recipe.shifts.end(),
                          [](const auto& shift) { return shift.has_value(); }));
        const std::size_t added = forms->recipe.added.size();
        platform::FreeWithPages(forms->recipe.shifts);
        platform::FreeWithPages(forms->recipe.added);
        package::DeltaMatchOptions second = options;
        second.progress = [&](std::uint64_t done, std::uint64_t total) {
          options.progress(total + done, 2 * total);
        };
        const package::DeltaScript script =
            package::MatchDelta(forms->oldForm, forms->newForm, second);
        phase("checking", 0);
        try {
          auto labelled = std::make_unique<SpillStore>(place.spill, kSectionInMemory, place.budget);
          WriteTransformedDeltaSection(name, oldBytes, newBytes, transform, recipe,
                                       forms->oldForm, forms->newForm, script, labelled->Sink(),
                                       release, package2::kMaxBlockStream, frames(script, false));
          // Compared as a fast zstd level compresses them.
          if (FastCompressedSize(*labelled) < FastCompressedSize(*plainSection)) {
            made.section = std::move(labelled);
            return finish("program " + Shown(name) + " (" + Counted(kept, "label", "labels") +
                          " kept, " + std::to_string(added) + " new; " + counts(script) + ")");
          }
        } catch (const std::invalid_argument&) {
          // The applier's code did not rebuild the program: plain bytes.
        }
        made.section = std::move(plainSection);
        return finish(plainLine);
      }
    }
    if (std::optional<package::DeflateForms> forms =
            package::FindDeflateForms(oldBytes, newBytes, threads)) {
      const package::DeltaScript script =
          package::MatchDelta(forms->oldForm, forms->newForm, options);
      try {
        // The section is made only when the applier's code rebuilds the
        // new file from it; else the file is matched as plain bytes.
        phase("checking", 0);
        sink(DeflateDeltaSectionBytes(name, oldBytes, newBytes, forms->recipe, forms->oldForm,
                                      forms->newForm, script, package2::kMaxBlockStream,
                                      frames(script, true)));
        return finish("archive " + Shown(name) + " (" +
                      Counted(forms->recipe.newRanges.size(), "stream", "streams") + " inflated; " +
                      counts(script) + ")");
      } catch (const std::invalid_argument&) {
        // zlib did not give the archive's bytes back: plain bytes below.
      }
    }
  }
  if (plainSection) {
    // A program whose forms could not be made: its plain section is made.
    made.section = std::move(plainSection);
    return finish(plainLine);
  }
  const package::DeltaScript script = package::MatchDelta(oldBytes, newBytes, options);
  if (newBytes.size() > reported) progress.Add(newBytes.size() - reported);
  reported = newBytes.size();
  phase("checking", 0);
  WriteDeltaSection(name, oldBytes, newBytes, script, sink, release, package2::kMaxBlockStream,
                    frames(script, true));
  return finish("delta   " + Shown(name) + " (" + counts(script) + ")");
}

// A body of sections one after the other and the terminator, read from
// their stores; a new one for each compression.
ByteSource BodySource(std::vector<std::optional<Made>>& made) {
  struct State {
    std::size_t next = 0;
    ByteSource current;
    std::size_t terminator = 0;  // its bytes given so far
  };
  auto state = std::make_shared<State>();
  return [&made, state](std::span<std::uint8_t> into) {
    std::size_t got = 0;
    while (got < into.size()) {
      if (!state->current) {
        if (state->next == made.size()) break;
        state->current = made[state->next++]->section->Source();
      }
      const std::size_t piece = state->current(into.subspan(got));
      got += piece;
      if (got < into.size()) state->current = nullptr;
    }
    ByteVector end;
    AppendLe32(end, package2::kTagEnd);
    for (; got < into.size() && state->terminator < 4; ++got) into[got] = end[state->terminator++];
    return got;
  };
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
  // Declared before every store that may use it: it goes last.
  SpillFile spill(m_spillFolder);
  // What is left of memory for one suffix array and the old bytes it is
  // of (a fifth of it), when this many files match side by side; at least
  // 1, for the smallest windows, when nothing is left.
  const auto share = [&](std::size_t i, std::uint64_t sideBySide) {
    const std::uint64_t each = memory / sideBySide;
    const std::uint64_t beside = HeldBesideIndex(sizes[i]);
    return each > beside ? each - beside : 0;
  };
  const auto place = [&](std::size_t i, std::uint64_t sideBySide) {
    SectionPlace where{spill, m_heldSections};
    where.memory = memory;
    const std::uint64_t left = share(i, sideBySide);
    where.indexMemory = memory == 0 ? 0 : std::max<std::uint64_t>(left / 5 * 4, 1);
    where.formsFit = memory == 0 || FormsMemory(oldSizes[i], sizes[i]) <= left;
    const std::uint64_t framing = oldSizes[i] + sizes[i] + HeldBesideIndex(sizes[i]);
    const std::uint64_t each = memory / sideBySide;
    where.framesMemory = each > framing ? each - framing : 0;
    return where;
  };
  // Sections held in memory, all together, before they go to temporary
  // files: a sixteenth of the bound.
  const std::uint64_t heldBudget = memory == 0 ? std::uint64_t{1} << 30 : memory / 16;
  m_heldSections = heldBudget;
  BuildProgress progress(StandardErrorIsTerminal());
  std::uint64_t smallTotal = total;
  for (std::size_t i = 0; i < m_entries.size(); ++i) {
    const Entry& entry = m_entries[i];
    if (entry.oldPath && sizes[i] >= kLargeFile) {
      made[i] = MakeSection(entry.name, entry.oldPath, entry.newPath, cores, m_options.plain,
                            progress, true, place(i, 1));
      smallTotal -= sizes[i];
    } else {
      small.push_back(i);
    }
  }
  if (!small.empty()) progress.Phase("matching", smallTotal);
  const auto workerCount = static_cast<unsigned>(std::clamp<std::size_t>(small.size(), 1, cores));
  package::ForEachOnThreads(small.size(), workerCount, [&](std::size_t k) {
    const Entry& entry = m_entries[small[k]];
    made[small[k]] = MakeSection(entry.name, entry.oldPath, entry.newPath, 1, m_options.plain,
                                 progress, false, place(small[k], workerCount));
  });
  progress.End();

  Package2Options options;
  if (m_options.level) options.level = *m_options.level;
  std::uint64_t bodySize = 4;  // the terminator
  for (const std::optional<Made>& section : made) {
    if (!section->note.empty()) PrintResult(section->note);
    PrintResult(section->line);
    bodySize += section->section->Size();
  }
  // The body is read from the sections' stores and each compressed one
  // goes to a store too: beside the compressor, their pieces and the
  // sections still in memory.
  const std::uint64_t beside = heldBudget - m_heldSections + (std::uint64_t{64} << 20);
  if (memory != 0) options.memory = memory > beside ? memory - beside : 1;
  // Where the body is at most twice the largest file (its delta, or the
  // file itself and a little more), the compressors' threads stay within 8
  // times that file, or what the matching took already if that was more:
  // more threads would raise the diff's peak for a body they compress
  // little faster. A larger body (of many files) is not held to it.
  std::uint64_t largest = 0;
  for (std::size_t i = 0; i < m_entries.size(); ++i)
    largest = std::max<std::uint64_t>({largest, sizes[i], oldSizes[i]});
  if (bodySize <= 2 * largest) {
    const std::uint64_t bound = std::max(8 * largest, platform::PeakResidentBytes());
    options.threadMemory = bound > beside ? bound - beside : 1;
  }
  // The smallest of zstd's usual level, its ultra level within the
  // decoder's window, and xz, each with its name as the report shows it;
  // --plain and --level name one.
  static constexpr BodyCompression kChoices[] = {{package2::kCompressionZstd, 19},
                                                 {package2::kCompressionZstd, 22},
                                                 {package2::kCompressionXz, 9}};
  static constexpr const char* kNames[] = {"zstd -19", "zstd --ultra -22", "xz -9"};
  const bool one = m_options.plain || m_options.level;
  const BodyCompression only{package2::kCompressionZstd, options.level};
  const std::span<const BodyCompression> choices =
      one ? std::span<const BodyCompression>(&only, 1) : std::span<const BodyCompression>(kChoices);
  // xz decodes several times more slowly than zstd, which every player pays
  // on every apply (a 56 MB body: 0.39 against 0.06 s; a 15.8 MB one: 0.045
  // against 0.015 s): it is kept only where it saves at least this share of
  // the smaller zstd body. libxul.so's xz body, 1.1 % smaller, cost a
  // quarter of the apply time the goal allows; a library's, 4.3 % smaller,
  // a tenth; plain data gains 5 to 11 %.
  static constexpr std::uint64_t kXzGainPercent = 3;
  std::vector<std::uint64_t> packageSizes;
  std::unique_ptr<SpillStore> best;
  std::size_t chosen = 0;
  // Where xz came out smaller than the smaller zstd body: both sizes, and
  // whether it saved enough to be kept.
  std::uint64_t zstdSize = 0;
  std::uint64_t xzSize = 0;
  std::optional<bool> xzKept;
  {
    std::optional<ProgressLine> compressing;
    if (StandardErrorIsTerminal())
      compressing.emplace("velmora-patch: compressing", false, progress.Start());
    std::size_t tried = 0;
    for (std::size_t i = 0; i < choices.size(); ++i)
      tried += CompressionFits(choices, i, options, bodySize) ? 1 : 0;
    const std::uint64_t all = bodySize * tried;
    std::uint64_t before = 0;
    for (std::size_t i = 0; i < choices.size(); ++i) {
      // 0: a choice that one thread of it would take more than --memory,
      // or more than the bound of its threads.
      if (!CompressionFits(choices, i, options, bodySize)) {
        packageSizes.push_back(0);
        continue;
      }
      // Into memory while a candidate is small; a large one to the file.
      auto candidate = std::make_unique<SpillStore>(spill, kSectionInMemory, m_heldSections);
      CompressBody(BodySource(made), bodySize, choices[i], options, candidate->Sink(),
                   [&](std::uint64_t done, std::uint64_t) {
                     if (compressing) compressing->Update(before + done, all);
                   });
      before += bodySize;
      packageSizes.push_back(package2::kHeaderSize + candidate->Size());
      if (best && choices[i].method == package2::kCompressionXz &&
          choices[chosen].method == package2::kCompressionZstd &&
          candidate->Size() < best->Size()) {
        zstdSize = best->Size();
        xzSize = candidate->Size();
        xzKept = (best->Size() - candidate->Size()) * 100 >= best->Size() * kXzGainPercent;
        if (!*xzKept) continue;
      }
      if (!best || candidate->Size() < best->Size()) {
        best = std::move(candidate);
        chosen = i;
      }
    }
    // The last choice's end is reported by no call of its own.
    if (compressing) compressing->Update(1, 1);
  }
  made.clear();
  if (!one) {
    std::string line;
    for (std::size_t i = 0; i < packageSizes.size(); ++i) {
      const bool overMemory =
          options.memory != 0 && ZstdWorkerMemory(kChoices[i].level, bodySize) > options.memory;
      line += std::string(i == 0 ? "" : ", ") + kNames[i] + " " +
              (packageSizes[i] != 0 ? Counted(packageSizes[i], "byte", "bytes")
               : overMemory         ? std::string("not tried within --memory")
                                    : std::string("not tried within 8 times the largest file"));
    }
    if (xzKept) {
      // Tenths of a percent, rounded.
      const std::uint64_t perMille = ((zstdSize - xzSize) * 2000 / zstdSize + 1) / 2;
      line += "; xz -9 " + std::string(*xzKept ? "" : "only ") + std::to_string(perMille / 10) +
              "." + std::to_string(perMille % 10) + " % smaller, " + (*xzKept ? "over" : "under") +
              " the " + std::to_string(kXzGainPercent) + " % that pays for its slower decoding";
    }
    PrintResult("body    " + std::string(kNames[chosen]) + " (" + line + ")");
  }
  ByteVector file =
      Package2HeaderBytes(m_options.version, choices[chosen].method, bodySize, best->Size());
  best->CopyTo(file);
  best.reset();
  if (!m_signingKey) return file;
  return SignPackage2(file, *m_signingKey);
}

std::optional<KeyId> Package2Builder::SigningKeyId() const {
  if (!m_signingKey) return std::nullopt;
  return m_signingKey->Public().Id();
}

}  // namespace velmora::tool
