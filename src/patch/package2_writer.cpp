#include "patch/package2_writer.h"

#include <sodium.h>
#include <lzma.h>
#define ZSTD_STATIC_LINKING_ONLY  // the estimates of a level's memory
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "patch/content_transform.h"
#include "patch/package2_signature.h"

namespace velmora {

namespace {

using package::DeltaCommand;
using package::DeltaOp;
using package::DeltaScript;

void AppendLe64(ByteVector& out, std::uint64_t value) {
  unsigned char bytes[8];
  package2::WriteLe64(bytes, value);
  out.insert(out.end(), bytes, bytes + 8);
}

void AppendLeb128(ByteVector& out, std::uint64_t value) {
  unsigned char bytes[package2::kMaxLeb128Size];
  // PutLeb128 returns the end of what it wrote, so only the bytes in use are appended. Each byte
  // carries seven bits of the value: 300 becomes 0xAC 0x02.
  out.insert(out.end(), bytes, package2::PutLeb128(bytes, value));
}

ByteSink VectorSink(ByteVector& out) {
  return [&out](std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
  };
}

void AppendSectionHead(ByteVector& out, std::uint32_t tag, std::string_view name) {
  AppendLe32(out, tag);
  // The stored length includes the closing zero byte, so a name of 8 bytes is stored with length
  // 9.
  AppendLe32(out, static_cast<std::uint32_t>(name.size() + 1));
  out.insert(out.end(), name.begin(), name.end());
  out.push_back(0);
}

class Blake2b {
 public:
  Blake2b() {
    if (sodium_init() < 0) throw std::runtime_error("the cryptography library cannot start");
    crypto_generichash_init(&m_state, nullptr, 0, package2::kHashSize);
  }
  void Update(std::span<const std::uint8_t> bytes) {
    crypto_generichash_update(&m_state, bytes.data(), bytes.size());
  }
  // Ends the hash. The state takes no more input afterwards, so one object yields one hash.
  Hash2 Final() {
    Hash2 hash;
    crypto_generichash_final(&m_state, hash.data(), hash.size());
    return hash;
  }

 private:
  crypto_generichash_state m_state;
};

// What the checks and hashes read of a content before they give it to a
// release.
constexpr std::size_t kReleaseStep = std::size_t{64} << 20;

// Runs script over oldContent through the applier's interpreter and tells
// whether it writes exactly newContent; the writer refuses to store
// anything else. Every kReleaseStep of output, the new bytes compared and
// all of the old content go to release: the script's copies touch the old
// content anywhere, and what the next ones touch comes back from the file.
bool ScriptProduces(const DeltaScript& script, std::span<const std::uint8_t> oldContent,
                    std::span<const std::uint8_t> newContent,
                    std::span<const package::DeltaPlacedFrame> frames = {},
                    const ContentRelease& release = {}) {
  std::size_t written = 0;
  std::size_t released = 0;
  const package::DeltaExpandResult result = package::ExpandDelta(
      script, oldContent,
      [&](std::span<const unsigned char> bytes) {
        if (bytes.size() > newContent.size() - written ||
            !std::equal(bytes.begin(), bytes.end(),
                        newContent.begin() + static_cast<std::ptrdiff_t>(written))) {
          return false;
        }
        written += bytes.size();
        if (release && written - released >= kReleaseStep) {
          release(newContent.subspan(released, written - released));
          release(oldContent);
          released = written;
        }
        return true;
      },
      frames);
  if (release) {
    release(newContent.subspan(released, written - released));
    release(oldContent);
  }
  return result == package::DeltaExpandResult::kDone && written == newContent.size();
}

Hash2 HashContent(std::span<const std::uint8_t> content, const ContentRelease& release) {
  Blake2b hash;
  for (std::size_t at = 0; at < content.size(); at += kReleaseStep) {
    const std::span<const std::uint8_t> piece =
        content.subspan(at, std::min(kReleaseStep, content.size() - at));
    hash.Update(piece);
    if (release) release(piece);
  }
  return hash.Final();
}

// Gathers the commands of one block and its two byte streams.
class BlockBuilder {
 public:
  // The limit holds for the command, add and literal streams of a block separately, not for their
  // sum.
  BlockBuilder(ByteVector& out, std::uint32_t limit) : m_out(out), m_limit(limit) {}

  // Stores one command, split over several blocks when its add or literal bytes do not fit; a copy
  // carries no bytes and stays whole. adds and literals are read positions in the script's streams
  // and run on across commands and blocks. With a limit of 64, an add of 150 bytes that starts in
  // an empty block becomes pieces of 64, 64 and 22.
  void Command(const DeltaCommand& command, const DeltaScript& script, std::uint64_t* adds,
               std::uint64_t* literals) {
    std::uint64_t left = command.length;
    std::uint64_t from = command.oldOffset;
    while (left > 0) {
      // Reserves the worst case, an operation byte and two numbers of the longest encoding, before
      // anything is written, so a command is never cut in the middle.
      if (m_commands.size() + 1 + 2 * package2::kMaxLeb128Size > m_limit) Flush();
      std::uint64_t room = left;
      if (command.op == DeltaOp::kAdd) room = m_limit - m_add.size();
      if (command.op == DeltaOp::kLiteral) room = m_limit - m_literal.size();
      // The stream is full. After the flush it is empty, so the next round has room and the loop
      // moves on.
      if (room == 0) {
        Flush();
        continue;
      }
      const std::uint64_t take = std::min(left, room);
      m_commands.push_back(static_cast<std::uint8_t>(command.op));
      if (command.op != DeltaOp::kLiteral) {
        // The old offset is stored relative to the end of the previous copy or add, which keeps
        // the number small, and zigzag keeps short backward jumps small too. After a copy of 10
        // bytes at 100, a copy at 110 stores 0; one at 105 is a step of -5, stored as 9. A literal
        // has no offset field and leaves the position alone.
        AppendLeb128(m_commands, package2::Zigzag(static_cast<std::int64_t>(from - m_oldPosition)));
        // Set before from moves on; the other way round, take would be counted twice.
        m_oldPosition = from + take;
        from += take;
      }
      AppendLeb128(m_commands, take);
      if (command.op == DeltaOp::kAdd) {
        const auto start = script.addBytes.begin() + static_cast<std::ptrdiff_t>(*adds);
        m_add.insert(m_add.end(), start, start + static_cast<std::ptrdiff_t>(take));
        *adds += take;
      } else if (command.op == DeltaOp::kLiteral) {
        const auto start = script.literalBytes.begin() + static_cast<std::ptrdiff_t>(*literals);
        m_literal.insert(m_literal.end(), start, start + static_cast<std::ptrdiff_t>(take));
        *literals += take;
      }
      // Counts stored pieces, so a split command counts once for each piece.
      ++m_count;
      left -= take;
    }
  }

  // Writes the block's four counts and then its streams. The lengths come in the order add,
  // literal, commands, but the streams in the order commands, add, literal. m_oldPosition is not
  // reset, so the first offset of the next block continues from the last one here.
  void Flush() {
    // An empty block must write nothing, because a count of zero marks the end of the list.
    if (m_count == 0) return;
    AppendLe32(m_out, m_count);
    AppendLe32(m_out, static_cast<std::uint32_t>(m_add.size()));
    AppendLe32(m_out, static_cast<std::uint32_t>(m_literal.size()));
    AppendLe32(m_out, static_cast<std::uint32_t>(m_commands.size()));
    m_out.insert(m_out.end(), m_commands.begin(), m_commands.end());
    m_out.insert(m_out.end(), m_add.begin(), m_add.end());
    m_out.insert(m_out.end(), m_literal.begin(), m_literal.end());
    m_commands.clear();
    m_add.clear();
    m_literal.clear();
    m_count = 0;
  }

 private:
  ByteVector& m_out;
  std::uint32_t m_limit;
  ByteVector m_commands;
  ByteVector m_add;
  ByteVector m_literal;
  std::uint32_t m_count = 0;
  std::uint64_t m_oldPosition = 0;
};

void AppendFrameBlock(ByteVector& out, const package::DeltaPlacedFrame& placed) {
  AppendLe32(out, package2::kFrameMarker);
  AppendLe64(out, placed.frame.oldOffset);
  AppendLe32(out, placed.frame.oldLength);
  AppendLe32(out, placed.frame.newLength);
  AppendLe32(out, static_cast<std::uint32_t>(placed.bytes.size()));
  out.insert(out.end(), placed.bytes.begin(), placed.bytes.end());
}

}  // namespace

Hash2 HashBytes(std::span<const std::uint8_t> bytes) {
  Blake2b hash;
  hash.Update(bytes);
  return hash.Final();
}

DeltaScript LiteralScript(std::span<const std::uint8_t> newContent) {
  DeltaScript script;
  // Empty content gets no command at all, since ScriptProduces refuses one of length zero.
  if (!newContent.empty()) {
    script.commands.push_back({DeltaOp::kLiteral, 0, newContent.size()});
    script.literalBytes.assign(newContent.begin(), newContent.end());
  }
  return script;
}

namespace {

// The blocks of script, each stream at most blockStream bytes, with frames
// (in the order of output) as reference frame blocks among them, ended by
// the empty block; they go to sink whenever more than drain bytes of them
// are made.
void EmitBlocks(const DeltaScript& script, std::uint32_t blockStream,
                std::span<const package::DeltaPlacedFrame> frames, const ByteSink& sink,
                std::size_t drain) {
  // Room for at least one command of the largest encoding in every block.
  const std::uint32_t limit = std::clamp<std::uint32_t>(blockStream, 64, package2::kMaxBlockStream);
  ByteVector out;
  BlockBuilder block(out, limit);
  std::uint64_t adds = 0;
  std::uint64_t literals = 0;
  std::size_t frame = 0;
  // A frame ends the command block before it; the old position goes on
  // past it, as the applier keeps it.
  const auto framesBefore = [&](std::size_t before) {
    for (; frame < frames.size() && frames[frame].before == before; ++frame) {
      block.Flush();
      AppendFrameBlock(out, frames[frame]);
    }
  };
  for (std::size_t i = 0; i < script.commands.size(); ++i) {
    framesBefore(i);
    block.Command(script.commands[i], script, &adds, &literals);
    if (out.size() > drain) {
      sink(out);
      out.clear();
    }
  }
  block.Flush();
  framesBefore(script.commands.size());
  AppendLe32(out, 0);
  sink(out);
}

}  // namespace

ByteVector DeltaBlockBytes(const DeltaScript& script, std::uint32_t blockStream,
                           std::span<const package::DeltaPlacedFrame> frames) {
  ByteVector out;
  EmitBlocks(script, blockStream, frames, VectorSink(out), SIZE_MAX);
  return out;
}

namespace {

// The job one zstd worker compresses at a time: the body spread over the
// threads, each job at least 8 MiB (a worker of the high levels takes tens
// of MiB of tables, which a small job is not worth), at most 512 MiB.
std::size_t ZstdJobSize(std::uint64_t size, unsigned threads) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(
      size / std::max(1u, threads) + 1, std::uint64_t{8} << 20, std::uint64_t{512} << 20));
}

}  // namespace

std::uint64_t ZstdWorkerMemory(int level, std::uint64_t size) {
  // The level's tables as the library sizes them for a body of this size
  // within the package's window (a small body gets a small window and
  // small tables), the long-distance matcher's table, and the job's input
  // and output.
  ZSTD_compressionParameters parameters = ZSTD_getCParams(level, size == 0 ? 1 : size, 0);
  parameters.windowLog = package2::kWindowLog;
  parameters = ZSTD_adjustCParams(parameters, size == 0 ? 1 : size, 0);
  const std::uint64_t tables = ZSTD_estimateCStreamSize_usingCParams(parameters);
  const std::uint64_t longMatches = std::uint64_t{8} << (parameters.windowLog - 7);
  const std::uint64_t job = std::min<std::uint64_t>(size, ZstdJobSize(size, 1));
  return tables + longMatches + 2 * job;
}

namespace {

// The pieces a streamed compression takes from its source at a time.
constexpr std::size_t kSourcePiece = std::size_t{4} << 20;

ByteSource SpanSource(std::span<const std::uint8_t> data) {
  return [data, at = std::size_t{0}](std::span<std::uint8_t> into) mutable {
    const std::size_t take = std::min(into.size(), data.size() - at);
    std::memcpy(into.data(), data.data() + at, take);
    at += take;
    return take;
  };
}

// Reads the next piece of a source of size bytes, of which at are read;
// a source that ends early is a fault of whoever gave it.
std::size_t NextPiece(const ByteSource& source, ByteVector& piece, std::uint64_t at,
                      std::uint64_t size) {
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - at));
  const std::size_t got = source(std::span<std::uint8_t>(piece.data(), want));
  if (got != want) throw std::runtime_error("the body to compress ended early");
  return got;
}

}  // namespace

ByteVector CompressZstd(std::span<const std::uint8_t> data, int level, unsigned threads,
                        const CompressProgress& progress) {
  ByteVector out;
  CompressZstd(SpanSource(data), data.size(), level, threads, VectorSink(out), progress);
  return out;
}

std::uint64_t CompressZstd(const ByteSource& source, std::uint64_t size, int level,
                           unsigned threads, const ByteSink& sink, const CompressProgress& progress,
                           std::uint64_t jobBytes) {
  const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(),
                                                                     ZSTD_freeCCtx);
  if (!context) throw std::bad_alloc();
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  ZSTD_CCtx* cctx = context.get();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, 1);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, package2::kWindowLog);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  if (threads > 1) {
    // Without workers the library compresses on the calling thread (a
    // build without multithreading refuses the parameter, which is fine).
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_nbWorkers, static_cast<int>(threads));
    std::uint64_t job = ZstdJobSize(size, threads);
    if (jobBytes != 0) job = std::min(job, jobBytes);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_jobSize, static_cast<int>(job));
    // Each job starts with an eighth of the window (16 MiB) of what came
    // before it. The high levels' default is the whole window, which makes
    // every job load up to 128 MiB first and the workers nearly serial.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_overlapLog, 6);
  }
  // The pledged size lets the frame say how long it is, so that a decoder
  // of a small package needs no more window than the package has.
  ZSTD_CCtx_setPledgedSrcSize(cctx, size);
  std::uint64_t written = 0;
  std::uint64_t read = 0;
  ByteVector piece(ZSTD_CStreamOutSize());
  ByteVector input(static_cast<std::size_t>(std::min<std::uint64_t>(size, kSourcePiece)));
  ZSTD_inBuffer in{input.data(), 0, 0};
  for (;;) {
    if (in.pos == in.size && read < size) {
      in.size = NextPiece(source, input, read, size);
      in.pos = 0;
      read += in.size;
    }
    const ZSTD_EndDirective directive = read == size ? ZSTD_e_end : ZSTD_e_continue;
    ZSTD_outBuffer target{piece.data(), piece.size(), 0};
    const std::size_t left = ZSTD_compressStream2(cctx, &target, &in, directive);
    if (ZSTD_isError(left)) {
      throw std::runtime_error(std::string("zstd compression failed: ") + ZSTD_getErrorName(left));
    }
    if (target.pos != 0) sink(std::span<const std::uint8_t>(piece.data(), target.pos));
    written += target.pos;
    if (progress) progress(read - (in.size - in.pos), size);
    if (directive == ZSTD_e_end && left == 0) break;
  }
  return written;
}

ByteVector CompressXz(std::span<const std::uint8_t> data, int preset, bool extreme,
                      unsigned threads, std::uint64_t memoryLimit, std::uint64_t threadMemory,
                      const CompressProgress& progress) {
  ByteVector out;
  CompressXz(SpanSource(data), data.size(), preset, extreme, threads, memoryLimit, threadMemory,
             VectorSink(out), progress);
  return out;
}

std::uint64_t CompressXz(const ByteSource& source, std::uint64_t size, int preset, bool extreme,
                         unsigned threads, std::uint64_t memoryLimit, std::uint64_t threadMemory,
                         const ByteSink& sink, const CompressProgress& progress) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  lzma_options_lzma lzma;
  const std::uint32_t presetValue =
      static_cast<std::uint32_t>(std::clamp(preset, 0, 9)) | (extreme ? LZMA_PRESET_EXTREME : 0);
  if (lzma_lzma_preset(&lzma, presetValue)) throw std::invalid_argument("no such xz preset");
  // The dictionary never needs to be larger than the body, nor than one
  // thread may take within memoryLimit.
  lzma.dict_size = static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(size, LZMA_DICT_SIZE_MIN, lzma.dict_size));
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &lzma}, {LZMA_VLI_UNKNOWN, nullptr}};
  while (lzma.dict_size > (std::uint32_t{1} << 20) &&
         lzma_raw_encoder_memusage(filters) > memoryLimit) {
    lzma.dict_size /= 2;
  }
  lzma_mt mt{};
  mt.threads = threads;
  // Blocks of three dictionaries, as xz makes them: a body of a few of them
  // loses little for being compressed on several threads.
  mt.block_size = std::uint64_t{3} * lzma.dict_size;
  mt.filters = filters;
  mt.check = LZMA_CHECK_CRC64;
  // Fewer threads when they would take more than threadMemory together
  // (the encoder keeps no limit itself: those fields are its decoder's);
  // one whatever it takes (its dictionary kept within memoryLimit above).
  const std::uint64_t threadLimit = std::min(memoryLimit, threadMemory);
  while (mt.threads > 1 && lzma_stream_encoder_mt_memusage(&mt) > threadLimit) --mt.threads;
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_stream_encoder_mt(&stream, &mt) != LZMA_OK) {
    throw std::runtime_error("xz compression cannot start");
  }
  const std::unique_ptr<lzma_stream, decltype(&lzma_end)> owner(&stream, lzma_end);
  std::uint64_t written = 0;
  std::uint64_t read = 0;
  ByteVector piece(std::size_t{1} << 20);
  ByteVector input(static_cast<std::size_t>(std::min<std::uint64_t>(size, kSourcePiece)));
  stream.avail_in = 0;
  for (;;) {
    if (stream.avail_in == 0 && read < size) {
      stream.avail_in = NextPiece(source, input, read, size);
      stream.next_in = input.data();
      read += stream.avail_in;
    }
    stream.next_out = piece.data();
    stream.avail_out = piece.size();
    const lzma_ret status = lzma_code(&stream, read == size ? LZMA_FINISH : LZMA_RUN);
    const std::size_t made = piece.size() - stream.avail_out;
    if (made != 0) sink(std::span<const std::uint8_t>(piece.data(), made));
    written += made;
    if (status == LZMA_STREAM_END) break;
    if (status != LZMA_OK) throw std::runtime_error("xz compression failed");
    if (progress) {
      std::uint64_t in = 0, out = 0;
      lzma_get_progress(&stream, &in, &out);
      progress(in, size);
    }
  }
  return written;
}

std::uint64_t CompressBody(const ByteSource& source, std::uint64_t size,
                           const BodyCompression& compression, const Package2Options& options,
                           const ByteSink& sink, const CompressProgress& progress) {
  if (compression.method == package2::kCompressionXz) {
    // A compressor thread of xz -9 takes some 700 MiB: more threads than a
    // few GiB allow compress one after the other.
    const std::uint64_t limit = std::uint64_t{4} << 30;
    return CompressXz(source, size, compression.level, false, options.threads,
                      options.memory != 0 ? std::min(limit, options.memory) : limit,
                      options.threadMemory != 0 ? options.threadMemory : UINT64_MAX, sink,
                      progress);
  }
  unsigned threads =
      options.threads == 0 ? std::max(1u, std::thread::hardware_concurrency()) : options.threads;
  // The ultra levels' tables are several times the usual ones per worker.
  if (compression.level > 19) threads = std::min(threads, 4u);
  std::uint64_t bound = UINT64_MAX;
  if (options.memory != 0) bound = options.memory;
  if (options.threadMemory != 0) bound = std::min(bound, options.threadMemory);
  std::uint64_t job = 0;
  if (bound != UINT64_MAX) {
    // A worker's tables, and beside them its job's input and output; the
    // shared input buffer holds some three jobs more. Smaller jobs first
    // (down to 32 MiB, which costs little of the ratio), then fewer
    // workers.
    const std::uint64_t tables = ZstdWorkerMemory(compression.level, size) -
                                 2 * std::min<std::uint64_t>(size, ZstdJobSize(size, 1));
    job = ZstdJobSize(size, threads);
    const auto need = [&] { return threads * (tables + 2 * job) + 3 * job; };
    while (need() > bound && job > (32u << 20)) {
      job = std::max<std::uint64_t>(job / 2, 32u << 20);
    }
    while (need() > bound && threads > 1) {
      --threads;
      job = std::min<std::uint64_t>(job, ZstdJobSize(size, threads));
    }
  }
  return CompressZstd(source, size, compression.level, threads, sink, progress, job);
}

bool CompressionFits(std::span<const BodyCompression> choices, std::size_t index,
                     const Package2Options& options, std::uint64_t bodySize) {
  // The first choice is tried whatever it takes: a later one that takes
  // no more than it raises no peak. xz's dictionary shrinks to the bound;
  // its threads to either.
  if (index == 0 || choices[index].method == package2::kCompressionXz) return true;
  const std::uint64_t first = choices[0].method == package2::kCompressionXz
                                  ? 0
                                  : ZstdWorkerMemory(choices[0].level, bodySize);
  const std::uint64_t worker = ZstdWorkerMemory(choices[index].level, bodySize);
  return (options.memory == 0 || worker <= options.memory) &&
         (options.threadMemory == 0 || worker <= std::max(first, options.threadMemory));
}

ByteVector Package2HeaderBytes(PackedVersion version, std::uint32_t compression,
                               std::uint64_t bodySize, std::uint64_t compressedSize) {
  ByteVector header;
  AppendLe32(header, package2::kMagic);
  AppendLe32(header, version.Value());
  AppendLe32(header, compression);
  AppendLe32(header, 0);
  AppendLe64(header, bodySize);
  AppendLe64(header, compressedSize);
  return header;
}

Package2Writer::Package2Writer(PackedVersion version, Package2Options options)
    : m_version(version), m_options(options) {}

void Package2Writer::SectionHead(std::uint32_t tag, std::string_view name) {
  AppendSectionHead(m_sections, tag, name);
}

ByteVector FileSectionBytes(std::string_view name, std::span<const std::uint8_t> content) {
  ByteVector out;
  AppendSectionHead(out, package2::kTagFile, name);
  AppendLe64(out, content.size());
  const Hash2 hash = HashBytes(content);
  out.insert(out.end(), hash.begin(), hash.end());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

namespace {

// A writer that compares what it is given with expected, front to back.
class Comparer {
 public:
  explicit Comparer(std::span<const std::uint8_t> expected) : m_expected(expected) {}
  bool operator()(std::span<const unsigned char> bytes) {
    if (bytes.size() > m_expected.size() - m_at ||
        std::memcmp(bytes.data(), m_expected.data() + m_at, bytes.size()) != 0) {
      return false;
    }
    m_at += bytes.size();
    return true;
  }
  bool Whole() const { return m_at == m_expected.size(); }

 private:
  std::span<const std::uint8_t> m_expected;
  std::size_t m_at = 0;
};

package::DeltaOldReader ReaderOf(std::span<const std::uint8_t> content) {
  return [content](std::uint64_t offset, std::span<unsigned char> out) {
    if (offset > content.size() || out.size() > content.size() - offset) return false;
    std::memcpy(out.data(), content.data() + offset, out.size());
    return true;
  };
}

// Contents from this size on are hashed on a thread of their own, beside
// the section's check and its other hashes: a hash of a large file is a
// good part of the work of a section that changed in place.
constexpr std::size_t kHashApart = std::size_t{1} << 20;

std::future<Hash2> HashAside(std::span<const std::uint8_t> content,
                             const ContentRelease& release = {}) {
  return std::async(content.size() >= kHashApart ? std::launch::async : std::launch::deferred,
                    [content, release] { return HashContent(content, release); });
}

// The script a delta section writes: the one given, or, with frames, that
// one with pieces of the new content made reference frames where those are
// smaller. Every frame is decoded by the applier's interpreter in the
// section's check.
class SectionScript {
 public:
  SectionScript(std::span<const std::uint8_t> oldContent, std::span<const std::uint8_t> newContent,
                const DeltaScript& given,
                const std::optional<package::ReferenceFrameOptions>& frames)
      : m_given(given) {
    if (frames) m_framed = package::WithReferenceFrames(oldContent, newContent, given, *frames);
  }
  const DeltaScript& Script() const { return m_framed ? m_framed->script : m_given; }
  // In the order of output.
  std::span<const package::DeltaPlacedFrame> Frames() const {
    if (!m_framed) return {};
    return m_framed->frames;
  }

 private:
  const DeltaScript& m_given;
  std::optional<package::FramedScript> m_framed;
};

// The installed or the new file as a delta section names it: its size, then
// its hash.
void AppendSizeAndHash(ByteVector& out, std::uint64_t size, std::future<Hash2>& hashing) {
  AppendLe64(out, size);
  const Hash2 hash = hashing.get();
  out.insert(out.end(), hash.begin(), hash.end());
}

}  // namespace

ByteVector TransformedDeltaSectionBytes(
    std::string_view name, std::span<const std::uint8_t> oldContent,
    std::span<const std::uint8_t> newContent, std::uint32_t transform,
    std::span<const std::uint8_t> recipe, std::span<const std::uint8_t> oldForm,
    std::span<const std::uint8_t> newForm, const DeltaScript& given, std::uint32_t blockStream,
    const std::optional<package::ReferenceFrameOptions>& frames) {
  ByteVector out;
  WriteTransformedDeltaSection(name, oldContent, newContent, transform, recipe, oldForm, newForm,
                               given, VectorSink(out), {}, blockStream, frames);
  return out;
}

void WriteTransformedDeltaSection(std::string_view name, std::span<const std::uint8_t> oldContent,
                                  std::span<const std::uint8_t> newContent, std::uint32_t transform,
                                  std::span<const std::uint8_t> recipe,
                                  std::span<const std::uint8_t> oldForm,
                                  std::span<const std::uint8_t> newForm, const DeltaScript& given,
                                  const ByteSink& sink, const ContentRelease& release,
                                  std::uint32_t blockStream,
                                  const std::optional<package::ReferenceFrameOptions>& frames) {
  std::future<Hash2> oldHash = HashAside(oldContent, release);
  std::future<Hash2> newHash = HashAside(newContent, release);
  std::future<Hash2> formHash = HashAside(newForm);
  // The recipe as the applier reads it, checked and run by the applier's code.
  const std::unique_ptr<package::ContentTransform> check = package::ContentTransform::Make(
      transform, recipe, oldContent.size(), oldForm.size(), newContent.size(), newForm.size());
  if (!check || recipe.size() > package2::kMaxRecipe) {
    throw std::invalid_argument("the transform's recipe does not fit the contents");
  }
  Comparer oldCheck(oldForm);
  if (check->MakeOldForm(ReaderOf(oldContent), std::ref(oldCheck)) !=
          package::TransformResult::kDone ||
      !oldCheck.Whole()) {
    throw std::invalid_argument("the transform does not make the old form from the old content");
  }
  if (release) release(oldContent);
  Comparer newCheck(newContent);
  if (check->MakeNewContent(ReaderOf(newForm), std::ref(newCheck)) !=
          package::TransformResult::kDone ||
      !newCheck.Whole()) {
    throw std::invalid_argument("the transform does not rebuild the new content from its form");
  }
  if (release) release(newContent);
  // The files are done with: the frames' compressors and the script's
  // check have the memory their pages took.
  ByteVector head;
  AppendSectionHead(head, package2::kTagTransformed, name);
  AppendSizeAndHash(head, oldContent.size(), oldHash);
  AppendSizeAndHash(head, newContent.size(), newHash);
  const SectionScript section(oldForm, newForm, given, frames);
  const DeltaScript& script = section.Script();
  const std::span<const package::DeltaPlacedFrame> placed = section.Frames();
  if (!ScriptProduces(script, oldForm, newForm, placed)) {
    throw std::invalid_argument("the delta script does not turn the old form into the new");
  }
  AppendLe32(head, transform);
  AppendLe64(head, oldForm.size());
  AppendSizeAndHash(head, newForm.size(), formHash);
  AppendLe32(head, static_cast<std::uint32_t>(recipe.size()));
  head.insert(head.end(), recipe.begin(), recipe.end());
  sink(head);
  EmitBlocks(script, blockStream, placed, sink, std::size_t{16} << 20);
}

ByteVector DeflateDeltaSectionBytes(std::string_view name, std::span<const std::uint8_t> oldContent,
                                    std::span<const std::uint8_t> newContent,
                                    const package::DeflateRecipe& recipe,
                                    std::span<const std::uint8_t> oldForm,
                                    std::span<const std::uint8_t> newForm,
                                    const DeltaScript& script, std::uint32_t blockStream,
                                    const std::optional<package::ReferenceFrameOptions>& frames) {
  return TransformedDeltaSectionBytes(name, oldContent, newContent, package2::kTransformDeflate,
                                      package::EncodeDeflateRecipe(recipe), oldForm, newForm,
                                      script, blockStream, frames);
}

ByteVector DeltaSectionBytes(std::string_view name, std::span<const std::uint8_t> oldContent,
                             std::span<const std::uint8_t> newContent, const DeltaScript& script,
                             std::uint32_t blockStream,
                             const std::optional<package::ReferenceFrameOptions>& frames) {
  ByteVector out;
  WriteDeltaSection(name, oldContent, newContent, script, VectorSink(out), {}, blockStream, frames);
  return out;
}

void WriteDeltaSection(std::string_view name, std::span<const std::uint8_t> oldContent,
                       std::span<const std::uint8_t> newContent, const DeltaScript& given,
                       const ByteSink& sink, const ContentRelease& release,
                       std::uint32_t blockStream,
                       const std::optional<package::ReferenceFrameOptions>& frames) {
  // The hashes beside the check, each giving back what it read.
  std::future<Hash2> oldHash = HashAside(oldContent, release);
  std::future<Hash2> newHash = HashAside(newContent, release);
  const SectionScript section(oldContent, newContent, given, frames);
  const DeltaScript& script = section.Script();
  const std::span<const package::DeltaPlacedFrame> placed = section.Frames();
  if (!ScriptProduces(script, oldContent, newContent, placed, release)) {
    throw std::invalid_argument("the delta script does not turn the old content into the new");
  }
  ByteVector head;
  AppendSectionHead(head, package2::kTagDelta, name);
  AppendSizeAndHash(head, oldContent.size(), oldHash);
  AppendSizeAndHash(head, newContent.size(), newHash);
  sink(head);
  // A few blocks at a time: a large file's streams never stand in memory
  // a second time beside its script.
  EmitBlocks(script, blockStream, placed, sink, std::size_t{16} << 20);
}

namespace {

// What a hash on a thread of its own takes at a time: a request to stop
// is seen within a millisecond or two.
constexpr std::size_t kHashPiece = std::size_t{1} << 20;

}  // namespace

HashOnThread::HashOnThread(std::span<const std::uint8_t> content, ContentRelease release)
    : m_content(content), m_release(std::move(release)) {
  // A small content is hashed when it is asked for, on the caller's
  // thread: a thread of its own would cost more than it saves.
  if (content.size() >= kHashApart)
    m_thread = std::jthread([this](const std::stop_token& stop) { Run(stop); });
}

void HashOnThread::Run(const std::stop_token& stop) {
  try {
    Blake2b hash;
    std::size_t released = 0;
    for (std::size_t at = 0; at < m_content.size(); at += kHashPiece) {
      if (stop.stop_requested()) return;
      const std::size_t piece = std::min(kHashPiece, m_content.size() - at);
      hash.Update(m_content.subspan(at, piece));
      if (m_release && at + piece - released >= kReleaseStep) {
        m_release(m_content.subspan(released, at + piece - released));
        released = at + piece;
      }
    }
    if (m_release) m_release(m_content.subspan(released));
    m_hash = hash.Final();
  } catch (...) {
    m_failure = std::current_exception();
  }
}

Hash2 HashOnThread::Get() {
  if (m_thread.joinable()) {
    m_thread.join();
  } else if (!m_hash && !m_failure) {
    Run({});
  }
  if (m_failure) std::rethrow_exception(m_failure);
  return m_hash.value();
}

void WriteInPlaceSection(std::string_view name, std::span<const std::uint8_t> oldContent,
                         std::span<const std::uint8_t> newContent, const DeltaScript& script,
                         HashOnThread& oldHash, HashOnThread& newHash, const ByteSink& sink) {
  // The applier writes a copy's bytes from the old content and a literal's
  // from the section; the scan that made the script read both contents a
  // moment ago, so this pass costs little beside the hashes, which take
  // most of the time of such a section.
  bool produces = oldContent.size() == newContent.size();
  std::size_t written = 0;
  std::size_t literals = 0;
  for (const DeltaCommand& command : script.commands) {
    if (!produces) break;
    if (command.length > newContent.size() - written) {
      produces = false;
    } else if (command.op == DeltaOp::kCopy) {
      produces = command.oldOffset == written &&
                 std::memcmp(oldContent.data() + written, newContent.data() + written,
                             command.length) == 0;
    } else if (command.op == DeltaOp::kLiteral) {
      produces = command.length <= script.literalBytes.size() - literals &&
                 std::memcmp(script.literalBytes.data() + literals, newContent.data() + written,
                             command.length) == 0;
      literals += command.length;
    } else {
      produces = false;
    }
    written += command.length;
  }
  if (!produces || written != newContent.size() || literals != script.literalBytes.size() ||
      !script.addBytes.empty()) {
    throw std::invalid_argument("the script is not the change in place of the old content");
  }
  ByteVector head;
  AppendSectionHead(head, package2::kTagDelta, name);
  AppendLe64(head, oldContent.size());
  const Hash2 oldSum = oldHash.Get();
  head.insert(head.end(), oldSum.begin(), oldSum.end());
  AppendLe64(head, newContent.size());
  const Hash2 newSum = newHash.Get();
  head.insert(head.end(), newSum.begin(), newSum.end());
  sink(head);
  EmitBlocks(script, package2::kMaxBlockStream, {}, sink, std::size_t{16} << 20);
}

void WriteFileSection(std::string_view name, std::span<const std::uint8_t> content,
                      const ByteSink& sink, const ContentRelease& release) {
  ByteVector head;
  AppendSectionHead(head, package2::kTagFile, name);
  AppendLe64(head, content.size());
  const Hash2 hash = HashContent(content, release);
  head.insert(head.end(), hash.begin(), hash.end());
  sink(head);
  for (std::size_t at = 0; at < content.size(); at += kReleaseStep) {
    const std::span<const std::uint8_t> piece =
        content.subspan(at, std::min(kReleaseStep, content.size() - at));
    sink(piece);
    if (release) release(piece);
  }
}

// Appends a finished section without looking into it. FileSectionBytes and DeltaSectionBytes need
// no writer, so sections can be built apart and added here in the wanted order.
Package2Writer& Package2Writer::Section(std::span<const std::uint8_t> sectionBytes) {
  m_sections.insert(m_sections.end(), sectionBytes.begin(), sectionBytes.end());
  return *this;
}

Package2Writer& Package2Writer::File(std::string_view name, std::span<const std::uint8_t> content) {
  return Section(FileSectionBytes(name, content));
}

// Stores size and hash as given, even when they do not match the content.
Package2Writer& Package2Writer::FileRaw(std::string_view name, std::uint64_t newSize,
                                        const Hash2& newHash,
                                        std::span<const std::uint8_t> content) {
  SectionHead(package2::kTagFile, name);
  AppendLe64(m_sections, newSize);
  m_sections.insert(m_sections.end(), newHash.begin(), newHash.end());
  m_sections.insert(m_sections.end(), content.begin(), content.end());
  return *this;
}

Package2Writer& Package2Writer::Delta(std::string_view name,
                                      std::span<const std::uint8_t> oldContent,
                                      std::span<const std::uint8_t> newContent,
                                      const DeltaScript& script) {
  return Section(DeltaSectionBytes(name, oldContent, newContent, script, m_options.blockStream));
}

// Adds nothing after blocks, so the zero count that ends a block list must already be part of
// them.
Package2Writer& Package2Writer::DeltaRaw(std::string_view name, std::uint64_t oldSize,
                                         const Hash2& oldHash, std::uint64_t newSize,
                                         const Hash2& newHash,
                                         std::span<const std::uint8_t> blocks) {
  SectionHead(package2::kTagDelta, name);
  AppendLe64(m_sections, oldSize);
  m_sections.insert(m_sections.end(), oldHash.begin(), oldHash.end());
  AppendLe64(m_sections, newSize);
  m_sections.insert(m_sections.end(), newHash.begin(), newHash.end());
  m_sections.insert(m_sections.end(), blocks.begin(), blocks.end());
  return *this;
}

Package2Writer& Package2Writer::Raw(std::span<const std::uint8_t> bytes) {
  m_sections.insert(m_sections.end(), bytes.begin(), bytes.end());
  return *this;
}

Package2Writer& Package2Writer::WithoutTerminator() {
  m_terminate = false;
  return *this;
}

// These bytes belong to the body: they are compressed and counted in its size, unlike those of
// AfterBody. A second call replaces the first.
Package2Writer& Package2Writer::AfterTerminator(std::span<const std::uint8_t> bytes) {
  m_afterTerminator.assign(bytes.begin(), bytes.end());
  return *this;
}

Package2Writer& Package2Writer::CompressionField(std::uint32_t value) {
  // Held as an optional, so that an explicit 0 differs from a field left at its default.
  m_compressionField = value;
  return *this;
}

Package2Writer& Package2Writer::FlagsField(std::uint32_t value) {
  m_flagsField = value;
  return *this;
}

Package2Writer& Package2Writer::BodySizeField(std::uint64_t value) {
  m_bodySizeField = value;
  return *this;
}

// Takes the place of the compressor's output. The header's compressed size follows these bytes,
// but its body size still comes from the sections unless BodySizeField sets it.
Package2Writer& Package2Writer::CompressedBody(std::span<const std::uint8_t> bytes) {
  m_compressedBody = ByteVector(bytes.begin(), bytes.end());
  return *this;
}

// Goes behind the compressed body as it is and is not counted in the header's compressed size; a
// signature block has the same place.
Package2Writer& Package2Writer::AfterBody(std::span<const std::uint8_t> bytes) {
  m_afterBody.assign(bytes.begin(), bytes.end());
  return *this;
}

ByteVector Package2Writer::Body() const {
  ByteVector body = m_sections;
  if (m_terminate) AppendLe32(body, package2::kTagEnd);
  body.insert(body.end(), m_afterTerminator.begin(), m_afterTerminator.end());
  return body;
}

ByteVector Package2Writer::Compress(const ByteVector& body, const BodyCompression& compression,
                                    const CompressProgress& progress) const {
  ByteVector out;
  CompressBody(SpanSource(body), body.size(), compression, m_options, VectorSink(out), progress);
  return out;
}

ByteVector Package2Writer::Assemble(const ByteVector& body, const ByteVector& compressed,
                                    std::uint32_t compression) const {
  ByteVector file;
  file.reserve(package2::kHeaderSize + compressed.size() + m_afterBody.size());
  AppendLe32(file, package2::kMagic);
  AppendLe32(file, m_version.Value());
  AppendLe32(file, m_compressionField.value_or(compression));
  AppendLe32(file, m_flagsField.value_or(0));
  AppendLe64(file, m_bodySizeField.value_or(body.size()));
  AppendLe64(file, compressed.size());
  file.insert(file.end(), compressed.begin(), compressed.end());
  file.insert(file.end(), m_afterBody.begin(), m_afterBody.end());
  return file;
}

ByteVector Package2Writer::Build() const {
  const ByteVector body = Body();
  const ByteVector compressed = m_compressedBody
                                    ? *m_compressedBody
                                    : Compress(body, {m_options.compression, m_options.level});
  return Assemble(body, compressed, m_options.compression);
}

ByteVector Package2Writer::BuildSmallest(std::span<const BodyCompression> choices,
                                         std::vector<std::uint64_t>* sizes,
                                         const CompressProgress& progress) const {
  const ByteVector body = Body();
  std::optional<ByteVector> best;
  std::uint32_t bestMethod = package2::kCompressionZstd;
  std::uint64_t before = 0;
  const auto fits = [&](std::size_t i) {
    return CompressionFits(choices, i, m_options, body.size());
  };
  std::size_t tried = 0;
  for (std::size_t i = 0; i < choices.size(); ++i) tried += fits(i) ? 1 : 0;
  const std::uint64_t total = std::uint64_t{body.size()} * tried;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    const BodyCompression& choice = choices[i];
    if (!fits(i)) {
      if (sizes) sizes->push_back(0);
      continue;
    }
    ByteVector compressed = Compress(body, choice, [&](std::uint64_t done, std::uint64_t) {
      if (progress) progress(before + done, total);
    });
    before += body.size();
    if (sizes) sizes->push_back(package2::kHeaderSize + compressed.size() + m_afterBody.size());
    if (!best || compressed.size() < best->size()) {
      best = std::move(compressed);
      bestMethod = choice.method;
    }
  }
  if (!best) return Build();
  return Assemble(body, *best, bestMethod);
}

ByteVector Package2Writer::BuildSigned(const SecretKey& key) const {
  // Bytes from AfterBody are part of what SignPackage2 examines, so a block it finds damaged there
  // makes this throw.
  return SignPackage2(Build(), key);
}

}  // namespace velmora
