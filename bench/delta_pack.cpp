// The format-2 body of a delta package, made with the matcher, for the
// benchmark to measure sizes before and beside the real writer:
//   delta_pack OLD NEW OUT [THREADS]
// OLD and NEW are two files or two folders; for folders every file of NEW
// becomes a DLTA section against the file of the same name in OLD, or a
// FILE section where OLD has none. Files are matched on THREADS threads
// (default: all), a large file on all of them, a tree one file per thread.
//
// This is the one place of the benchmark that stands in for the writer: it
// encodes the sections and delta blocks as the package format lays them out
// (commands, add stream and literal stream separated per block) and
// compresses the body as the publisher does (zstd level 19, long-distance
// matching, a window of 2^27, on every core in jobs of 8 MiB overlapping by
// 16 MiB). It writes OUT as that
// compressed body with the 32-byte header in front, unsigned, and checks
// every script by expanding it. It prints the matcher's and the
// compressor's times and the command totals.
#include <sodium.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "patch/delta_match.h"
#include "patch/delta_script.h"

namespace {

namespace fs = std::filesystem;
using velmora::package::DeltaCommand;
using velmora::package::DeltaOp;
using velmora::package::DeltaScript;
using Bytes = std::vector<unsigned char>;

constexpr std::uint64_t kStreamLimit = std::uint64_t{1} << 26;

Bytes ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void Put32(Bytes& out, std::uint64_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}
void Put64(Bytes& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}
void PutNumber(Bytes& out, std::uint64_t value) {
  for (; value >= 0x80; value >>= 7) out.push_back(static_cast<unsigned char>(value | 0x80));
  out.push_back(static_cast<unsigned char>(value));
}
void PutHash(Bytes& out, const Bytes& content) {
  unsigned char hash[32];
  crypto_generichash(hash, sizeof hash, content.data(), content.size(), nullptr, 0);
  out.insert(out.end(), hash, hash + sizeof hash);
}
void PutName(Bytes& out, std::uint32_t tag, const std::string& name) {
  Put32(out, tag);
  Put32(out, name.size() + 1);
  out.insert(out.end(), name.begin(), name.end());
  out.push_back(0);
}

struct Totals {
  std::uint64_t commands = 0, copied = 0, added = 0, literal = 0;
};

// The blocks of one DLTA section: commands in order, a block closed before
// any of its three streams would pass the limit, long commands cut.
void PutBlocks(Bytes& out, const DeltaScript& script, Totals& totals) {
  Bytes commands, adds, literals;
  std::uint64_t count = 0;
  std::uint64_t oldPosition = 0;
  std::uint64_t addAt = 0, literalAt = 0;
  const auto flush = [&] {
    if (count == 0) return;
    Put32(out, count);
    Put32(out, adds.size());
    Put32(out, literals.size());
    Put32(out, commands.size());
    out.insert(out.end(), commands.begin(), commands.end());
    out.insert(out.end(), adds.begin(), adds.end());
    out.insert(out.end(), literals.begin(), literals.end());
    commands.clear(), adds.clear(), literals.clear();
    count = 0;
  };
  for (DeltaCommand command : script.commands) {
    while (command.length > 0) {
      const std::uint64_t length = std::min(command.length, kStreamLimit);
      const bool usesAdd = command.op == DeltaOp::kAdd;
      const bool usesLiteral = command.op == DeltaOp::kLiteral;
      if (commands.size() + 32 > kStreamLimit || (usesAdd && adds.size() + length > kStreamLimit) ||
          (usesLiteral && literals.size() + length > kStreamLimit)) {
        flush();
      }
      commands.push_back(static_cast<unsigned char>(command.op));
      if (!usesLiteral) {
        const auto seek = static_cast<std::int64_t>(command.oldOffset - oldPosition);
        PutNumber(commands,
                  (static_cast<std::uint64_t>(seek) << 1) ^ static_cast<std::uint64_t>(seek >> 63));
        oldPosition = command.oldOffset + length;
        command.oldOffset += length;
      }
      PutNumber(commands, length);
      if (usesAdd) {
        adds.insert(adds.end(), script.addBytes.begin() + addAt,
                    script.addBytes.begin() + addAt + length);
        addAt += length;
        totals.added += length;
      } else if (usesLiteral) {
        literals.insert(literals.end(), script.literalBytes.begin() + literalAt,
                        script.literalBytes.begin() + literalAt + length);
        literalAt += length;
        totals.literal += length;
      } else {
        totals.copied += length;
      }
      ++count;
      ++totals.commands;
      command.length -= length;
    }
  }
  flush();
  Put32(out, 0);
}

struct Job {
  std::string name;
  fs::path oldPath;  // empty: a FILE section
  fs::path newPath;
  Bytes section;
  Totals totals;
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void MakeSection(Job& job, unsigned threads) {
  const Bytes newData = ReadFile(job.newPath);
  if (job.oldPath.empty()) {
    PutName(job.section, 0x454C4946, job.name);
    Put64(job.section, newData.size());
    PutHash(job.section, newData);
    job.section.insert(job.section.end(), newData.begin(), newData.end());
    job.totals.literal += newData.size();
    return;
  }
  const Bytes oldData = ReadFile(job.oldPath);
  const DeltaScript script = velmora::package::MatchDelta(oldData, newData, {.threads = threads});
  if (velmora::package::ExpandDelta(oldData, script) != newData) {
    std::fprintf(stderr, "delta_pack: the script of %s does not expand to it\n", job.name.c_str());
    std::exit(1);
  }
  PutName(job.section, 0x41544C44, job.name);
  Put64(job.section, oldData.size());
  PutHash(job.section, oldData);
  Put64(job.section, newData.size());
  PutHash(job.section, newData);
  PutBlocks(job.section, script, job.totals);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5 || sodium_init() < 0) {
    std::fprintf(stderr, "usage: delta_pack OLD NEW OUT [THREADS]\n");
    return 2;
  }
  const fs::path oldRoot = argv[1];
  const fs::path newRoot = argv[2];
  unsigned threads =
      argc == 5 ? static_cast<unsigned>(std::atoi(argv[4])) : std::thread::hardware_concurrency();
  threads = std::max(threads, 1u);

  std::vector<Job> jobs;
  if (fs::is_directory(newRoot)) {
    for (const auto& entry : fs::recursive_directory_iterator(newRoot)) {
      if (!entry.is_regular_file()) continue;
      const fs::path relative = entry.path().lexically_relative(newRoot);
      const fs::path old = oldRoot / relative;
      jobs.push_back({relative.generic_string(),
                      fs::is_regular_file(old) ? old : fs::path(),
                      entry.path(),
                      {},
                      {}});
    }
    std::sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.name < b.name; });
  } else {
    jobs.push_back({newRoot.filename().string(), oldRoot, newRoot, {}, {}});
  }

  const auto start = std::chrono::steady_clock::now();
  if (jobs.size() == 1) {
    MakeSection(jobs[0], threads);
  } else {
    std::atomic<std::size_t> next{0};
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        for (std::size_t j = next++; j < jobs.size(); j = next++) MakeSection(jobs[j], 1);
      });
    }
  }
  const double matchSeconds = Seconds(start);

  Bytes body;
  Totals totals;
  for (Job& job : jobs) {
    body.insert(body.end(), job.section.begin(), job.section.end());
    Bytes().swap(job.section);
    totals.commands += job.totals.commands;
    totals.copied += job.totals.copied;
    totals.added += job.totals.added;
    totals.literal += job.totals.literal;
  }
  Put32(body, 0);

  const auto compressStart = std::chrono::steady_clock::now();
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 19);
  ZSTD_CCtx_setParameter(context, ZSTD_c_enableLongDistanceMatching, 1);
  ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, 27);
  ZSTD_CCtx_setParameter(context, ZSTD_c_nbWorkers, static_cast<int>(threads));
  // zstd's own job size at this window is 512 MiB: one job, one core, for
  // most packages. Jobs of 8 MiB keep the cores busy, and an overlap of an
  // eighth of the window (16 MiB) instead of all of it spares each job from
  // indexing 128 MiB again: together 0.1 % in size, and on the library of
  // the benchmark about 40 % less time than full overlaps.
  ZSTD_CCtx_setParameter(context, ZSTD_c_jobSize, 8 << 20);
  ZSTD_CCtx_setParameter(context, ZSTD_c_overlapLog, 6);
  Bytes compressed(ZSTD_compressBound(body.size()));
  const std::size_t size =
      ZSTD_compress2(context, compressed.data(), compressed.size(), body.data(), body.size());
  ZSTD_freeCCtx(context);
  if (ZSTD_isError(size)) {
    std::fprintf(stderr, "delta_pack: %s\n", ZSTD_getErrorName(size));
    return 1;
  }
  const double compressSeconds = Seconds(compressStart);

  Bytes header;
  Put32(header, 0x324D4C56);
  Put32(header, 0);
  Put32(header, 1);
  Put32(header, 0);
  Put64(header, body.size());
  Put64(header, size);
  std::ofstream out(argv[3], std::ios::binary);
  out.write(reinterpret_cast<const char*>(header.data()),
            static_cast<std::streamsize>(header.size()));
  out.write(reinterpret_cast<const char*>(compressed.data()), static_cast<std::streamsize>(size));
  if (!out.flush()) {
    std::fprintf(stderr, "delta_pack: cannot write %s\n", argv[3]);
    return 1;
  }
  std::printf(
      "files %zu match_s %.2f compress_s %.2f body %llu commands %llu copied %llu added %llu "
      "literal %llu\n",
      jobs.size(), matchSeconds, compressSeconds, static_cast<unsigned long long>(body.size()),
      static_cast<unsigned long long>(totals.commands),
      static_cast<unsigned long long>(totals.copied), static_cast<unsigned long long>(totals.added),
      static_cast<unsigned long long>(totals.literal));
  return 0;
}
