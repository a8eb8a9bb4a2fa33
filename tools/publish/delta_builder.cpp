#include "publish/delta_builder.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include "console/console_text.h"
#include "install/game_folder.h"
#include "keys/key_files.h"
#include "console/output.h"
#include "patch/delta_match.h"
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
};

// Bytes of the new files matched so far, drawn on a terminal; the workers
// report from their own threads.
class MatchProgress {
 public:
  MatchProgress(bool terminal, std::uint64_t total) : m_total(total) {
    if (terminal) m_line.emplace("velmora-patch: matching", false);
  }
  void Add(std::uint64_t bytes) {
    const std::lock_guard<std::mutex> lock(m_lock);
    m_done += bytes;
    if (m_line) m_line->Update(std::min(m_done, m_total), m_total);
  }
  // Ends the line before the section lines are printed.
  void End() {
    const std::lock_guard<std::mutex> lock(m_lock);
    m_line.reset();
  }

 private:
  std::mutex m_lock;
  std::optional<ProgressLine> m_line;
  std::uint64_t m_done = 0;
  std::uint64_t m_total;
};

Made MakeSection(const std::string& name, const std::optional<std::filesystem::path>& oldPath,
                 const std::filesystem::path& newPath, unsigned threads, MatchProgress& progress) {
  const std::vector<std::uint8_t> newBytes = ReadWholeFile(newPath);
  Made made;
  if (!oldPath) {
    progress.Add(newBytes.size());
    made.section = FileSectionBytes(name, newBytes);
    made.line = "add     " + Shown(name) + " (" + Counted(newBytes.size(), "byte", "bytes") + ")";
    return made;
  }
  const std::vector<std::uint8_t> oldBytes = ReadWholeFile(*oldPath);
  package::DeltaMatchOptions options;
  options.threads = threads;
  std::uint64_t reported = 0;
  options.progress = [&](std::uint64_t done, std::uint64_t total) {
    // The matcher counts in its own units; they become this file's bytes.
    const std::uint64_t bytes = total == 0 ? 0 : newBytes.size() * done / total;
    if (bytes > reported) progress.Add(bytes - reported);
    reported = std::max(reported, bytes);
  };
  const package::DeltaScript script = package::MatchDelta(oldBytes, newBytes, options);
  if (newBytes.size() > reported) progress.Add(newBytes.size() - reported);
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
  MatchProgress progress(StandardErrorIsTerminal(), total);
  for (std::size_t i = 0; i < m_entries.size(); ++i) {
    const Entry& entry = m_entries[i];
    if (entry.oldPath && sizes[i] >= kLargeFile) {
      made[i] = MakeSection(entry.name, entry.oldPath, entry.newPath, cores, progress);
    } else {
      small.push_back(i);
    }
  }
  std::atomic<std::size_t> next{0};
  std::mutex failureLock;
  std::exception_ptr failure;
  const auto work = [&] {
    for (std::size_t k = next++; k < small.size(); k = next++) {
      const Entry& entry = m_entries[small[k]];
      try {
        made[small[k]] = MakeSection(entry.name, entry.oldPath, entry.newPath, 1, progress);
      } catch (...) {
        const std::lock_guard<std::mutex> lock(failureLock);
        if (!failure) failure = std::current_exception();
        next = small.size();
      }
    }
  };
  {
    std::vector<std::jthread> workers;
    const unsigned count = static_cast<unsigned>(std::min<std::size_t>(cores, small.size()));
    for (unsigned t = 1; t < count; ++t) workers.emplace_back(work);
    work();
  }
  progress.End();
  if (failure) std::rethrow_exception(failure);

  Package2Options options;
  if (m_options.level) options.level = *m_options.level;
  Package2Writer writer(m_options.version, options);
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
