/*
 * Collects the files of a format-2 package and builds it in Finish. Each entry becomes a section
 * and a report line: a delta when an old file is given, otherwise the whole new file. Sections are
 * made in parallel into slots that match the entries' order, then one thread prints and writes
 * them in that order. The package is signed if the options named a secret key file.
 */
#include "publish2.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include "console_text.h"
#include "install/game_folder.h"
#include "key_files.h"
#include "output.h"
#include "patch/delta_match.h"
#include "patch/package2_signature.h"
#include "patch/package2_writer.h"

namespace velmora::tool {

namespace {

// Files at least this large are matched one at a time on every core (the
// matcher splits the new content into windows); smaller ones side by side,
// each on one core, which keeps every core busy on a tree of small files.
constexpr std::uintmax_t kLargeFile = std::uintmax_t{8} << 20;

struct Made {
  ByteVector section;
  std::string line;
};

// Reads whole files into memory, and the section is held until the writer gets it. It touches no
// shared state, so Finish can run it on several threads at once.
Made MakeSection(const std::string& name, const std::optional<std::filesystem::path>& oldPath,
                 const std::filesystem::path& newPath, unsigned threads) {
  const std::vector<std::uint8_t> newBytes = ReadWholeFile(newPath);
  Made made;
  if (!oldPath) {
    made.section = FileSectionBytes(name, newBytes);
    made.line = "add     " + Shown(name) + " (" + Counted(newBytes.size(), "byte", "bytes") + ")";
    return made;
  }
  const std::vector<std::uint8_t> oldBytes = ReadWholeFile(*oldPath);
  package::DeltaMatchOptions options;
  options.threads = threads;
  const package::DeltaScript script = package::MatchDelta(oldBytes, newBytes, options);
  // Only for the report line: the bytes the delta takes from the old file through copy commands.
  std::uint64_t copied = 0;
  for (const package::DeltaCommand& command : script.commands) {
    if (command.op == package::DeltaOp::kCopy) copied += command.length;
  }
  made.section = DeltaSectionBytes(name, oldBytes, newBytes, script);
  made.line = "delta   " + Shown(name) + " (copied " + std::to_string(copied) + ", added " +
              std::to_string(script.addBytes.size()) + ", literal " +
              Counted(script.literalBytes.size(), "byte", "bytes") + ")";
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
  // The settings file records the version: its section comes last.
  std::stable_partition(m_entries.begin(), m_entries.end(), [](const Entry& entry) {
    // True sends an entry to the front, and the stable form keeps the order of adding within both
    // groups: a, settings, b becomes a, b, settings.
    return !GameFolder::IsSettingsFileName(entry.name);
  });
  // hardware_concurrency may return 0 when the count is unknown, and at least one thread is
  // needed.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::optional<Made>> made(m_entries.size());
  std::vector<std::size_t> small;
  for (std::size_t i = 0; i < m_entries.size(); ++i) {
    const Entry& entry = m_entries[i];
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(entry.newPath, ec);
    // Only deltas count as large, since there is nothing to match for an added file: a 20 MiB
    // addition goes to the shared list. So does a file whose size cannot be read, leaving
    // MakeSection to meet the problem.
    if (entry.oldPath && !ec && size >= kLargeFile) {
      made[i] = MakeSection(entry.name, entry.oldPath, entry.newPath, cores);
    } else {
      small.push_back(i);
    }
  }
  std::atomic<std::size_t> next{0};
  std::mutex failureLock;
  std::exception_ptr failure;
  const auto work = [&] {
    // The atomic increment hands each index to one worker, so each slot in made has a single
    // writer and needs no lock.
    for (std::size_t k = next++; k < small.size(); k = next++) {
      const Entry& entry = m_entries[small[k]];
      try {
        made[small[k]] = MakeSection(entry.name, entry.oldPath, entry.newPath, 1);
      } catch (...) {
        // An exception leaving a thread would end the program, so it is kept for the calling
        // thread; later ones are dropped.
        const std::lock_guard<std::mutex> lock(failureLock);
        if (!failure) failure = std::current_exception();
        // Moves the counter past the end, so the other workers stop after the entry they are on.
        next = small.size();
      }
    }
  };
  {
    // The closing brace joins the threads, so failure and made are read only after every worker is
    // done.
    std::vector<std::jthread> workers;
    const unsigned count = static_cast<unsigned>(std::min<std::size_t>(cores, small.size()));
    // Starts at 1 because the calling thread works too: 3 small files on 8 cores start 2 threads.
    // With no small files none start, and work returns at once.
    for (unsigned t = 1; t < count; ++t) workers.emplace_back(work);
    work();
  }
  if (failure) std::rethrow_exception(failure);

  Package2Options options;
  if (m_options.level) options.level = *m_options.level;
  Package2Writer writer(m_options.version, options);
  // Every slot is filled here, as a failure was rethrown above. Printing in this loop keeps the
  // lines in section order, whichever thread finished first, and the reset frees each section once
  // it is handed over.
  for (std::optional<Made>& section : made) {
    PrintResult(section->line);
    writer.Section(section->section);
    section.reset();
  }
  if (!m_signingKey) return writer.Build();
  return writer.BuildSigned(*m_signingKey);
}

std::optional<KeyId> Package2Builder::SigningKeyId() const {
  if (!m_signingKey) return std::nullopt;
  return m_signingKey->Public().Id();
}

}  // namespace velmora::tool
