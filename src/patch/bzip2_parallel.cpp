// A map of this file, in the order a body goes through it (the reasoning
// that makes it give the one-call decoder's result is in docs/bzip2.md):
//   BitReader, MagicFilter, FindCandidates  every bit offset of a block or
//                                           end magic, the search split
//                                           among threads;
//   SegmentStream, DecodeSegment            the bits from one candidate to
//                                           a later one, decoded by libbz2
//                                           as a stand-alone stream;
//   AllocationCache, OutputSink             libbz2's memory per worker, and
//                                           output pieces held (within
//                                           OutputBudget) until their place
//                                           in the destination is known;
//   ParallelDecoder                         the jobs on the workers, false
//                                           starts merged there, and the
//                                           walk from the header that adds
//                                           up the combined CRC and tells
//                                           decoded, failed or undecided;
//   OneCallDecode, Decode                   the one-call decoder for what
//                                           the walk leaves undecided, and
//                                           the entry points at the end.
#include "patch/bzip2_parallel.h"

#include <bzlib.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/processors.h"

namespace velmora {

namespace {

constexpr std::uint64_t kBlockMagic = 0x314159265359;
constexpr std::uint64_t kEndMagic = 0x177245385090;
constexpr std::uint64_t kHeaderBits = 32;  // "BZh" and the level digit
constexpr std::uint64_t kMagicBits = 48;
constexpr std::uint64_t kCrcBits = 32;
constexpr std::size_t kInputPiece = 64 * 1024;
constexpr std::size_t kOutputPiece = 64 * 1024;
// How many further candidates a block that ran past its first one is tried
// against before the one-call decoder takes over.
constexpr std::size_t kMaxMerges = 8;
// The compressed bytes fed to the one-call decoder's equivalent at a time,
// so that its progress moves (a few milliseconds' work each).
constexpr std::size_t kProgressPiece = 64 * 1024;
// More candidates than this (a real stream has one per block of 100k-900k
// bytes) would cost more memory than the decoder may take: the one-call
// decoder takes such a body.
constexpr std::size_t kMaxCandidates = 65536;

// The output waiting for its offset may take 8 MiB + 2.5 MiB per thread:
// close to three level-9 blocks (900 kB each) per thread, so that a worker
// finishing ahead of the walk finds room for the next block even while
// every other worker holds its own, and a thread that the system holds
// back for a while does not stop the others. With libbz2's 3.6 MiB per
// thread for a level-9 block and the program itself (about 2.5 MiB), an
// apply stays within 16 MiB + 6 MiB per thread beyond the two buffers.
std::size_t OutputBudget(unsigned threads) {
  return (std::size_t{8} << 20) + threads * (std::size_t{5} << 19);
}

// Bits of the compressed body, most significant bit of each byte first, as
// bzip2 writes them.
class BitReader {
 public:
  BitReader(const unsigned char* bytes, std::size_t length) : m_bytes(bytes), m_length(length) {}

  std::uint64_t TotalBits() const { return static_cast<std::uint64_t>(m_length) * 8; }
  const unsigned char* Bytes() const { return m_bytes; }
  std::size_t Length() const { return m_length; }

  // n <= 56 bits from position; bits past the end read as zero.
  std::uint64_t Get(std::uint64_t position, unsigned n) const {
    const std::uint64_t first = position >> 3;
    const unsigned skip = static_cast<unsigned>(position & 7);
    std::uint64_t word = 0;
    for (std::uint64_t i = 0; i < 8; ++i) {
      word = (word << 8) | (first + i < m_length ? m_bytes[first + i] : 0u);
    }
    return (word >> (64 - skip - n)) & ((std::uint64_t{1} << n) - 1);
  }

 private:
  const unsigned char* m_bytes;
  std::size_t m_length;
};

struct Candidate {
  std::uint64_t position;  // bit offset of the magic
  bool block;              // block magic; otherwise end-of-stream magic
};

// For each byte value, which magics (bit 0-7: block at shift 0-7, bit 8-15:
// end at shift 0-7) have exactly that value as the second byte they cover.
// A magic at bit 8j + s always covers byte j + 1 whole.
struct MagicFilter {
  std::uint16_t mask[256] = {};
  constexpr MagicFilter() {
    for (unsigned s = 0; s < 8; ++s) {
      mask[(kBlockMagic >> (32 + s)) & 0xFF] |= static_cast<std::uint16_t>(1u << s);
      mask[(kEndMagic >> (32 + s)) & 0xFF] |= static_cast<std::uint16_t>(1u << (8 + s));
    }
  }
};
constexpr MagicFilter kFilter;

// Appends the magics whose covered second byte lies in [from, to), in order.
// Stops early, returning false, once count (shared by the scanners) passes
// kMaxCandidates.
bool ScanMagics(const BitReader& bits, std::size_t from, std::size_t to,
                std::vector<Candidate>* found, std::atomic<std::size_t>& count) {
  const unsigned char* bytes = bits.Bytes();
  for (std::size_t k = std::max<std::size_t>(from, 1); k < to; ++k) {
    const unsigned mask = kFilter.mask[bytes[k]];
    if (mask == 0) continue;
    for (unsigned s = 0; s < 8; ++s) {
      if ((mask & (0x101u << s)) == 0) continue;
      const std::uint64_t position = (static_cast<std::uint64_t>(k) - 1) * 8 + s;
      if (position < kHeaderBits || position + kMagicBits > bits.TotalBits()) continue;
      const std::uint64_t value = bits.Get(position, kMagicBits);
      if (value != kBlockMagic && value != kEndMagic) continue;
      if (count.fetch_add(1, std::memory_order_relaxed) >= kMaxCandidates) return false;
      found->push_back({position, value == kBlockMagic});
    }
  }
  return true;
}

// One candidate block as a stream of its own: the body's header, the bits
// [begin, end) of the body, an end-of-stream magic and the block's own CRC
// as the combined CRC of a one-block stream, then zero bits to a whole
// byte.
class SegmentStream {
 public:
  SegmentStream(const BitReader& bits, std::uint64_t begin, std::uint64_t end, std::uint32_t crc)
      : m_bits(bits),
        m_begin(begin),
        m_length(end - begin),
        m_crc(crc),
        m_totalBytes((kHeaderBits + m_length + kMagicBits + kCrcBits + 7) / 8) {}

  bool AtEnd() const { return m_next == m_totalBytes; }

  std::size_t Fill(unsigned char* out, std::size_t capacity) {
    std::size_t n = 0;
    const unsigned shift = static_cast<unsigned>(m_begin & 7);
    const unsigned char* bytes = m_bits.Bytes();
    while (n < capacity && m_next < m_totalBytes) {
      const std::uint64_t bit = m_next * 8;
      if (bit >= kHeaderBits && bit + 8 <= kHeaderBits + m_length) {
        // Whole byte from the body: the common case.
        const std::uint64_t from = m_begin + bit - kHeaderBits;
        const std::size_t at = static_cast<std::size_t>(from >> 3);
        out[n] =
            shift == 0
                ? bytes[at]
                : static_cast<unsigned char>((bytes[at] << shift) | (bytes[at + 1] >> (8 - shift)));
      } else {
        out[n] = SlowByte(bit);
      }
      ++n;
      ++m_next;
    }
    return n;
  }

 private:
  unsigned char SlowByte(std::uint64_t bit) const {
    unsigned value = 0;
    for (unsigned i = 0; i < 8; ++i) value = (value << 1) | Bit(bit + i);
    return static_cast<unsigned char>(value);
  }

  unsigned Bit(std::uint64_t v) const {
    if (v < kHeaderBits) return (m_bits.Bytes()[v >> 3] >> (7 - (v & 7))) & 1u;
    v -= kHeaderBits;
    if (v < m_length) return static_cast<unsigned>(m_bits.Get(m_begin + v, 1));
    v -= m_length;
    if (v < kMagicBits) return static_cast<unsigned>((kEndMagic >> (kMagicBits - 1 - v)) & 1);
    v -= kMagicBits;
    if (v < kCrcBits) return (m_crc >> (kCrcBits - 1 - v)) & 1u;
    return 0;
  }

  const BitReader& m_bits;
  std::uint64_t m_begin;
  std::uint64_t m_length;
  std::uint32_t m_crc;
  std::uint64_t m_totalBytes;
  std::uint64_t m_next = 0;
};

// libbz2's allocations, kept for the next block of the same thread: the
// decoder's state and its table have the same sizes from block to block,
// and fresh large allocations would cost their page faults every time.
class AllocationCache {
 public:
  AllocationCache() = default;
  AllocationCache(const AllocationCache&) = delete;
  AllocationCache& operator=(const AllocationCache&) = delete;
  ~AllocationCache() {
    for (const Entry& entry : m_entries) std::free(entry.pointer);
  }

  static void* Allocate(void* opaque, int items, int size) {
    auto* cache = static_cast<AllocationCache*>(opaque);
    const std::size_t bytes = static_cast<std::size_t>(items) * static_cast<std::size_t>(size);
    for (Entry& entry : cache->m_entries) {
      if (!entry.used && entry.size == bytes) {
        entry.used = true;
        return entry.pointer;
      }
    }
    void* pointer = std::malloc(bytes);
    if (pointer == nullptr) return nullptr;
    try {
      cache->m_entries.push_back({pointer, bytes, true});
    } catch (const std::bad_alloc&) {
      std::free(pointer);
      return nullptr;
    }
    return pointer;
  }

  static void Release(void* opaque, void* pointer) {
    auto* cache = static_cast<AllocationCache*>(opaque);
    for (Entry& entry : cache->m_entries) {
      if (entry.pointer == pointer) entry.used = false;
    }
  }

 private:
  struct Entry {
    void* pointer;
    std::size_t size;
    bool used;
  };
  std::vector<Entry> m_entries;
};

// Where a segment's output goes, area by area.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // The next area to fill, of at least one byte; false to stop decoding.
  virtual bool NextArea(unsigned char** area, std::size_t* room) = 0;
  virtual void Produced(std::size_t n) = 0;
  virtual bool Cancelled() = 0;
  // After NextArea said false: because the destination ended there.
  virtual bool NoRoom() = 0;
};

// "Own bits" below are the bits of a segment's stand-alone stream that are
// the body's own (its header and the segment), before the appended end
// marker. libbz2 takes a byte only when it needs its bits, so while it has
// taken only own bytes it has done exactly what the one-call decoder does
// from the segment's start, whatever the segment's end.
enum class SegmentResult {
  kBlock,     // exactly one block, ending exactly at the segment's end
  kTooShort,  // read past the own bits: the block may end at a later candidate
  kBroken,    // a data error within the own bits: no end can make it a block
  kOverflow,  // the destination ended within the own bits and the block goes on
  kNotBlock,  // anything else: not a block, and nothing known
  kStopped,   // cancelled, or out of room where nothing is known
};

class DecoderStream {
 public:
  explicit DecoderStream(AllocationCache& cache) {
    m_stream.bzalloc = &AllocationCache::Allocate;
    m_stream.bzfree = &AllocationCache::Release;
    m_stream.opaque = &cache;
    m_ready = BZ2_bzDecompressInit(&m_stream, /*verbosity=*/0, /*small=*/0) == BZ_OK;
  }
  ~DecoderStream() {
    if (m_ready) BZ2_bzDecompressEnd(&m_stream);
  }
  DecoderStream(const DecoderStream&) = delete;
  DecoderStream& operator=(const DecoderStream&) = delete;

  bool Ready() const { return m_ready; }
  bz_stream& Stream() { return m_stream; }
  std::uint64_t TakenBytes() const {
    return (static_cast<std::uint64_t>(m_stream.total_in_hi32) << 32) | m_stream.total_in_lo32;
  }

 private:
  bz_stream m_stream{};
  bool m_ready = false;
};

// Decodes the segment [begin, end) as a stand-alone stream. kBlock only
// when libbz2 reached the end of that stream having taken every input byte:
// the block then ends exactly at end (docs/bzip2.md has
// the reasoning), so its bytes are the real block's.
SegmentResult DecodeSegment(const BitReader& bits, std::uint64_t begin, std::uint64_t end,
                            AllocationCache& cache, OutputSink& sink) {
  if (end < begin + kMagicBits + kCrcBits) return SegmentResult::kTooShort;
  const auto crc = static_cast<std::uint32_t>(bits.Get(begin + kMagicBits, kCrcBits));
  SegmentStream segment(bits, begin, end, crc);
  DecoderStream decoder(cache);
  if (!decoder.Ready()) return SegmentResult::kNotBlock;
  const std::uint64_t ownBytes = (kHeaderBits + (end - begin)) / 8;
  bz_stream& stream = decoder.Stream();
  unsigned char input[kInputPiece];
  // libbz2 last returned for want of room with input left: inside a block
  // whose output goes on.
  bool blockGoesOn = false;
  for (;;) {
    if (sink.Cancelled()) return SegmentResult::kStopped;
    if (stream.avail_in == 0 && !segment.AtEnd()) {
      stream.next_in = reinterpret_cast<char*>(input);
      stream.avail_in = static_cast<unsigned>(segment.Fill(input, sizeof input));
    }
    if (stream.avail_out == 0) {
      unsigned char* area = nullptr;
      std::size_t room = 0;
      if (!sink.NextArea(&area, &room)) {
        if (!sink.NoRoom() || !blockGoesOn) return SegmentResult::kStopped;
        // More output is due, from own bits alone or else perhaps from
        // bits of the appended end marker (the byte where the segment ends
        // holds both), which a later end would replace.
        return decoder.TakenBytes() <= ownBytes ? SegmentResult::kOverflow
                                                : SegmentResult::kTooShort;
      }
      stream.next_out = reinterpret_cast<char*>(area);
      stream.avail_out = static_cast<unsigned>(std::min<std::size_t>(room, UINT_MAX));
    }
    const unsigned before = stream.avail_out;
    const int result = BZ2_bzDecompress(&stream);
    sink.Produced(before - stream.avail_out);
    const bool pastOwnBits = decoder.TakenBytes() > ownBytes;
    if (result == BZ_STREAM_END) {
      return stream.avail_in == 0 && segment.AtEnd() ? SegmentResult::kBlock
                                                     : SegmentResult::kNotBlock;
    }
    if (result == BZ_DATA_ERROR) {
      return pastOwnBits ? SegmentResult::kTooShort : SegmentResult::kBroken;
    }
    if (result != BZ_OK) return SegmentResult::kNotBlock;
    // Waiting for input that the segment does not have.
    if (stream.avail_in == 0 && segment.AtEnd() && stream.avail_out > 0) {
      return SegmentResult::kTooShort;
    }
    blockGoesOn = stream.avail_out == 0 && stream.avail_in > 0;
  }
}

// What the parallel pass found out.
enum class Outcome {
  kDecoded,    // the whole stream, verified
  kFailed,     // a failure the one-call decoder reports as well
  kUndecided,  // only the one-call decoder can tell
};

// The speculative decoding of every candidate block on a pool of threads,
// and the walk along the chain of real blocks on the calling thread.
class ParallelDecoder {
 public:
  ParallelDecoder(const BitReader& bits, std::vector<Candidate> candidates,
                  unsigned char* destination, std::size_t capacity, unsigned threads,
                  const DecodeOptions& options)
      : m_bits(bits),
        m_candidates(std::move(candidates)),
        m_destination(destination),
        m_capacity(capacity),
        m_threads(threads),
        m_options(options),
        m_budget(OutputBudget(threads)) {
    m_jobOf.assign(m_candidates.size(), kNoJob);
    // Reserved once: workers hold references to their jobs.
    m_jobs.reserve(m_candidates.size());
    m_freePieces.reserve(m_budget / kOutputPiece);
    for (std::size_t k = 0; k + 1 < m_candidates.size(); ++k) {
      if (!m_candidates[k].block) continue;
      m_jobOf[k] = m_jobs.size();
      m_jobs.emplace_back(k, m_candidates[k].position);
    }
  }

  ~ParallelDecoder() { StopWorkers(); }
  ParallelDecoder(const ParallelDecoder&) = delete;
  ParallelDecoder& operator=(const ParallelDecoder&) = delete;

  // kDecoded with *produced when the blocks chain from the header to a good
  // end-of-stream marker and the output stays short of the capacity.
  // kFailed only where the one-call decoder, reading the same blocks up to
  // there, must fail too.
  Outcome Run(std::size_t* produced) {
    if (m_candidates.empty() || !m_candidates[0].block) return Outcome::kUndecided;
    // Every magic is a candidate: without one right after the header, the
    // one-call decoder finds none there either.
    if (m_candidates[0].position != kHeaderBits) return Outcome::kFailed;
    const unsigned workers = static_cast<unsigned>(std::min<std::size_t>(m_threads, m_jobs.size()));
    for (unsigned i = 0; i < workers; ++i) {
      try {
        m_workers.emplace_back([this] { WorkerLoop(); });
      } catch (const std::system_error&) {
        break;  // fewer threads; at least one is needed
      }
    }
    if (m_workers.empty()) return Outcome::kUndecided;

    std::size_t offset = 0;
    std::uint32_t combined = 0;
    std::size_t k = 0;
    for (;;) {
      std::size_t length = 0;
      std::size_t next = 0;
      const Outcome step = DecodeChainBlock(k, offset, &length, &next);
      if (step != Outcome::kDecoded) return step;
      const auto crc =
          static_cast<std::uint32_t>(m_bits.Get(m_candidates[k].position + kMagicBits, kCrcBits));
      combined = ((combined << 1) | (combined >> 31)) ^ crc;
      offset += length;
      if (offset >= m_capacity) return Outcome::kUndecided;
      const Candidate& reached = m_candidates[next];
      if (!reached.block) {
        PlaceAll();
        StopWorkers();
        // The one-call decoder reads this end marker next: cut short or
        // with another combined CRC, it fails there.
        if (reached.position + kMagicBits + kCrcBits > m_bits.TotalBits()) return Outcome::kFailed;
        const auto stored =
            static_cast<std::uint32_t>(m_bits.Get(reached.position + kMagicBits, kCrcBits));
        if (stored != combined) return Outcome::kFailed;
        *produced = offset;
        Report(m_bits.Length());
        return Outcome::kDecoded;
      }
      Report(reached.position / 8);
      k = next;
    }
  }

  // The compressed bytes last reported as done.
  std::uint64_t Shown() const { return m_shown; }

  void StopWorkers() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_changed.notify_all();
    for (std::thread& worker : m_workers) worker.join();
    m_workers.clear();
  }

 private:
  static constexpr std::size_t kNoJob = static_cast<std::size_t>(-1);

  struct Job {
    Job(std::size_t f, std::uint64_t b) : first(f), begin(b) {}
    enum class State { kWaiting, kRunning, kDone, kFailed };
    std::size_t first;  // its candidate
    std::uint64_t begin;
    std::size_t end = 0;  // the candidate where it ended, once done
    SegmentResult result = SegmentResult::kNotBlock;
    State state = State::kWaiting;
    bool head = false;       // its output starts at m_headOffset
    bool cancelled = false;  // a false start: its output is not wanted
    bool direct = false;     // its output went straight to the destination
    bool noRoom = false;     // the destination ended before its output did
    std::size_t produced = 0;
    std::size_t placeAt = 0;  // where its pieces go once its offset is known
    std::vector<std::unique_ptr<unsigned char[]>> pieces;  // output while not the head
  };

  // The output of a job on a worker: pieces from the shared budget until
  // the job becomes the head, then the destination itself.
  class JobSink final : public OutputSink {
   public:
    JobSink(ParallelDecoder& owner, Job& job) : m_owner(owner), m_job(job) {}
    bool NextArea(unsigned char** area, std::size_t* room) override {
      return m_owner.NextArea(m_job, area, room);
    }
    void Produced(std::size_t n) override { m_job.produced += n; }
    bool Cancelled() override {
      std::lock_guard<std::mutex> lock(m_owner.m_mutex);
      return m_owner.m_stop || m_job.cancelled;
    }
    bool NoRoom() override {
      std::lock_guard<std::mutex> lock(m_owner.m_mutex);
      return m_job.noRoom;
    }

   private:
    ParallelDecoder& m_owner;
    Job& m_job;
  };

  bool NextArea(Job& job, unsigned char** area, std::size_t* room) {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      if (m_stop || job.cancelled) return false;
      if (job.head) {
        if (!job.direct) {
          // Becomes the head while decoding: its pieces so far move to their place.
          if (m_headOffset + job.produced > m_capacity) {
            job.noRoom = true;
            return false;
          }
          std::vector<std::unique_ptr<unsigned char[]>> pieces = std::move(job.pieces);
          job.pieces.clear();
          job.direct = true;
          const std::size_t at = m_headOffset;
          lock.unlock();
          CopyOut(pieces, job.produced, m_destination + at);
          lock.lock();
          ReturnPieces(pieces);
          m_changed.notify_all();
        }
        const std::size_t at = m_headOffset + job.produced;
        if (at >= m_capacity) {
          job.noRoom = true;
          return false;
        }
        *area = m_destination + at;
        *room = m_capacity - at;
        return true;
      }
      if (!m_freePieces.empty() || m_piecesMade * kOutputPiece + kOutputPiece <= m_budget) {
        try {
          job.pieces.reserve(job.pieces.size() + 1);
          if (m_freePieces.empty()) {
            m_freePieces.push_back(std::make_unique_for_overwrite<unsigned char[]>(kOutputPiece));
            ++m_piecesMade;
          }
        } catch (const std::bad_alloc&) {
          return false;
        }
        job.pieces.push_back(std::move(m_freePieces.back()));
        m_freePieces.pop_back();
        *area = job.pieces.back().get();
        *room = kOutputPiece;
        return true;
      }
      m_changed.wait(lock);
    }
  }

  // Copies the produced bytes held in pieces (all full but the last).
  static void CopyOut(const std::vector<std::unique_ptr<unsigned char[]>>& pieces,
                      std::size_t produced, unsigned char* target) {
    for (const auto& piece : pieces) {
      const std::size_t n = std::min(produced, kOutputPiece);
      std::memcpy(target, piece.get(), n);
      target += n;
      produced -= n;
    }
  }

  // Places the first queued job's pieces, unlocked while copying. lock is
  // held on entry and on return.
  void PlaceOne(std::unique_lock<std::mutex>& lock) {
    Job* job = m_placements.front();
    m_placements.pop_front();
    lock.unlock();
    CopyOut(job->pieces, job->produced, m_destination + job->placeAt);
    lock.lock();
    ReleasePieces(*job);
    --m_placing;
    m_changed.notify_all();
  }

  // Waits until every finished job's pieces are in place, copying too.
  void PlaceAll() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (m_placing > 0) {
      if (!m_placements.empty()) {
        PlaceOne(lock);
      } else {
        m_changed.wait(lock);
      }
    }
  }

  void ReleasePieces(Job& job) { ReturnPieces(job.pieces); }

  // Pieces go back to the decoder's own list, not to the allocator: they
  // are taken and given back by different threads, which would leave each
  // thread's allocator arena holding memory the process never gets back.
  void ReturnPieces(std::vector<std::unique_ptr<unsigned char[]>>& pieces) {
    for (auto& piece : pieces) m_freePieces.push_back(std::move(piece));
    pieces.clear();
  }

  void WorkerLoop() {
    AllocationCache cache;
    for (;;) {
      Job* job = nullptr;
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Placing output comes first: it frees room for the jobs ahead.
        m_changed.wait(lock, [this] {
          while (m_nextJob < m_jobs.size() && m_jobs[m_nextJob].cancelled) ++m_nextJob;
          return m_stop || !m_placements.empty() || m_nextJob < m_jobs.size();
        });
        if (m_stop) return;
        if (!m_placements.empty()) {
          PlaceOne(lock);
          continue;
        }
        job = &m_jobs[m_nextJob++];
        job->state = Job::State::kRunning;
      }
      std::size_t end = 0;
      const SegmentResult result = DecodeJob(*job, cache, &end);
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        job->result = result;
        job->end = end;
        job->state = result == SegmentResult::kBlock ? Job::State::kDone : Job::State::kFailed;
        if (job->state == Job::State::kFailed || job->cancelled) ReleasePieces(*job);
      }
      m_changed.notify_all();
    }
  }

  // Decodes a job's block against its next candidate and, while it reads
  // past one (a false start inside the block), against the following ones,
  // on this worker: a false start in every block must not make the walk
  // decode each block again by itself. *end is the candidate reached.
  SegmentResult DecodeJob(Job& job, AllocationCache& cache, std::size_t* end) {
    JobSink sink(*this, job);
    for (std::size_t e = job.first + 1;; ++e) {
      *end = e;
      SegmentResult result = SegmentResult::kNotBlock;
      try {
        result = DecodeSegment(m_bits, job.begin, m_candidates[e].position, cache, sink);
      } catch (const std::bad_alloc&) {
        return SegmentResult::kNotBlock;
      }
      if (result != SegmentResult::kTooShort) return result;
      // It goes on past the last magic of the body, so it cannot end at
      // one: the one-call decoder fails in it or right after it.
      if (e + 1 == m_candidates.size()) return SegmentResult::kBroken;
      if (e >= job.first + 1 + kMaxMerges) return result;
      std::lock_guard<std::mutex> lock(m_mutex);
      job.produced = 0;
      if (!job.direct) ReturnPieces(job.pieces);
      m_changed.notify_all();
    }
  }

  void Report(std::uint64_t done) {
    m_shown = done;
    if (m_options.progress) m_options.progress(done, m_bits.Length());
  }

  // Takes the real block that starts at candidate k, with its output at
  // offset; *next is the candidate where it ends.
  Outcome DecodeChainBlock(std::size_t k, std::size_t offset, std::size_t* length,
                           std::size_t* next) {
    // A block magic after the last other magic: the one-call decoder
    // cannot end that block at a magic.
    if (m_jobOf[k] == kNoJob) return Outcome::kFailed;
    Job& job = m_jobs[m_jobOf[k]];
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_headOffset = offset;
      job.head = true;
      m_changed.notify_all();
      m_changed.wait(
          lock, [&] { return job.state == Job::State::kDone || job.state == Job::State::kFailed; });
      if (job.state == Job::State::kFailed) {
        // The one-call decoder reads this block from its start with the
        // same state and, for an overflow, at the same output offset.
        return job.result == SegmentResult::kBroken || job.result == SegmentResult::kOverflow
                   ? Outcome::kFailed
                   : Outcome::kUndecided;
      }
      if (!job.direct) {
        // Its offset is known now; any thread copies it there, and the
        // walk goes on meanwhile. Its bytes are the real block's, so the
        // one-call decoder would overrun the destination with them.
        if (offset + job.produced > m_capacity) return Outcome::kFailed;
        job.placeAt = offset;
        m_placements.push_back(&job);
        ++m_placing;
        m_changed.notify_all();
      }
      *length = job.produced;
      *next = job.end;
    }
    if (*next > k + 1) CancelJobs(k + 1, *next);
    return Outcome::kDecoded;
  }

  // The jobs of candidates [from, to) lie inside a block.
  void CancelJobs(std::size_t from, std::size_t to) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      for (std::size_t c = from; c < to; ++c) {
        if (m_jobOf[c] == kNoJob) continue;
        Job& job = m_jobs[m_jobOf[c]];
        job.cancelled = true;
        if (job.state != Job::State::kRunning) ReleasePieces(job);
      }
    }
    m_changed.notify_all();
  }

  const BitReader& m_bits;
  std::vector<Candidate> m_candidates;
  std::vector<std::size_t> m_jobOf;  // candidate -> job, for block magics
  std::vector<Job> m_jobs;
  unsigned char* m_destination;
  std::size_t m_capacity;
  unsigned m_threads;
  const DecodeOptions& m_options;

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::thread> m_workers;
  std::size_t m_nextJob = 0;
  std::deque<Job*> m_placements;  // finished jobs whose pieces wait to be copied
  std::size_t m_placing = 0;      // queued or being copied
  std::size_t m_headOffset = 0;
  std::size_t m_budget;
  std::size_t m_piecesMade = 0;
  std::vector<std::unique_ptr<unsigned char[]>> m_freePieces;
  bool m_stop = false;
  std::uint64_t m_shown = 0;  // the walk's thread only
};

// Every magic of the body, in order, or an empty list when there is at
// most one block magic or there are too many. Scanned here up to the second
// block magic, so a single block starts no thread; the rest is split among
// threads.
std::vector<Candidate> FindCandidates(const BitReader& bits, unsigned threads) {
  std::vector<Candidate> found;
  std::atomic<std::size_t> count{0};
  const std::size_t length = bits.Length();
  constexpr std::size_t kStep = 64 * 1024;
  std::size_t scanned = 1;
  int blocks = 0;
  while (scanned < length && blocks < 2) {
    const std::size_t to = std::min(length, scanned + kStep);
    const std::size_t before = found.size();
    if (!ScanMagics(bits, scanned, to, &found, count)) return {};
    for (std::size_t i = before; i < found.size(); ++i) blocks += found[i].block ? 1 : 0;
    scanned = to;
  }
  if (blocks < 2) return {};
  if (scanned >= length) return found;

  const std::size_t rest = length - scanned;
  const std::size_t parts =
      rest < (std::size_t{4} << 20) ? 1 : std::min<std::size_t>(threads, rest / (1u << 20));
  std::vector<std::vector<Candidate>> partial(parts);
  std::vector<char> complete(parts, 0);
  auto bound = [&](std::size_t i) { return i == parts ? length : scanned + rest / parts * i; };
  auto scan = [&](std::size_t i) {
    try {
      complete[i] = ScanMagics(bits, bound(i), bound(i + 1), &partial[i], count) ? 1 : 0;
    } catch (const std::bad_alloc&) {
      complete[i] = 0;  // the one-call decoder takes the body
    }
  };
  {
    std::vector<std::thread> scanners;
    struct Joiner {
      std::vector<std::thread>& threads;
      ~Joiner() {
        for (std::thread& t : threads) t.join();
      }
    } joiner{scanners};
    for (std::size_t i = 1; i < parts; ++i) {
      try {
        scanners.emplace_back(scan, i);
      } catch (const std::system_error&) {
        scan(i);
      }
    }
    scan(0);
  }
  for (std::size_t i = 0; i < parts; ++i) {
    if (!complete[i]) return {};
    found.insert(found.end(), partial[i].begin(), partial[i].end());
  }
  return found;
}

}  // namespace

unsigned DefaultDecodeThreads() {
  return std::clamp(platform::UsableProcessorCount(), 1u, kMaxDecodeThreads);
}

namespace {

// The one-call decoder's result, with the input fed in pieces so that the
// progress moves: libbz2 only pauses where the input ends, so the output
// and the outcome are those of one call. The progress goes on from shown
// (what a parallel pass before it reached) to the whole, in step with the
// input taken, and reaches the whole only on success.
DecompressStatus OneCallDecode(const unsigned char* source, std::size_t sourceLength,
                               unsigned char* destination, std::size_t capacity,
                               std::size_t* produced, const DecodeOptions& options,
                               std::uint64_t shown) {
  *produced = 0;
  if (!options.progress || source == nullptr || destination == nullptr || sourceLength > UINT_MAX) {
    const DecompressStatus status =
        DecompressBzip2(source, sourceLength, destination, capacity, produced);
    if (status == DecompressStatus::kOk && options.progress) {
      options.progress(sourceLength, sourceLength);
    }
    return status;
  }
  AllocationCache cache;
  DecoderStream decoder(cache);
  if (!decoder.Ready()) return DecompressStatus::kFailed;
  bz_stream& stream = decoder.Stream();
  stream.next_out = reinterpret_cast<char*>(destination);
  stream.avail_out = static_cast<unsigned>(std::min<std::size_t>(capacity, UINT_MAX));
  const std::uint64_t total = sourceLength;
  std::size_t fed = 0;
  for (;;) {
    if (stream.avail_in == 0 && fed < sourceLength) {
      const std::size_t n = std::min(kProgressPiece, sourceLength - fed);
      // libbz2 does not write through next_in.
      stream.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(source + fed));
      stream.avail_in = static_cast<unsigned>(n);
      fed += n;
    }
    const int result = BZ2_bzDecompress(&stream);
    if (result == BZ_STREAM_END) {
      *produced = static_cast<std::size_t>(stream.total_out_lo32) |
                  (static_cast<std::size_t>(stream.total_out_hi32) << 16 << 16);
      options.progress(total, total);
      return DecompressStatus::kOk;
    }
    // Room left with input left cannot happen; the one call ends here with
    // a full destination or at the end of its input, both failures.
    if (result != BZ_OK || stream.avail_in > 0 || fed == sourceLength) {
      return DecompressStatus::kFailed;
    }
    const std::uint64_t done = shown + (total - shown) * decoder.TakenBytes() / total;
    if (done > shown && done < total) {
      options.progress(done, total);
    }
  }
}

DecompressStatus Decode(const unsigned char* source, std::size_t sourceLength,
                        unsigned char* destination, std::size_t capacity, std::size_t* produced,
                        const DecodeOptions& options,
                        const std::vector<std::uint64_t>& falseStarts) {
  *produced = 0;
  const unsigned threads =
      std::min(options.threads == 0 ? DefaultDecodeThreads() : options.threads, kMaxDecodeThreads);
  auto oneCall = [&] {
    const DecompressStatus status =
        DecompressBzip2(source, sourceLength, destination, capacity, produced);
    if (status == DecompressStatus::kOk && options.progress) {
      options.progress(sourceLength, sourceLength);
    }
    return status;
  };
  // The one-call decoder's own limits, and a stream header it would refuse.
  if (threads <= 1 || sourceLength > UINT_MAX || sourceLength < 4 || source[0] != 'B' ||
      source[1] != 'Z' || source[2] != 'h' || source[3] < '1' || source[3] > '9') {
    return oneCall();
  }
  const std::size_t limit = std::min<std::size_t>(capacity, UINT_MAX);

  const BitReader bits(source, sourceLength);
  Outcome outcome = Outcome::kUndecided;
  std::uint64_t shown = 0;  // what the walk reported
  try {
    std::vector<Candidate> candidates = FindCandidates(bits, threads);
    if (candidates.empty()) return oneCall();
    if (!falseStarts.empty()) {
      for (const std::uint64_t position : falseStarts) {
        if (position >= kHeaderBits && position < bits.TotalBits()) {
          candidates.push_back({position, true});
        }
      }
      // Stable, so a real magic stays where an extra start falls on it.
      std::stable_sort(
          candidates.begin(), candidates.end(),
          [](const Candidate& a, const Candidate& b) { return a.position < b.position; });
      candidates.erase(std::unique(candidates.begin(), candidates.end(),
                                   [](const Candidate& a, const Candidate& b) {
                                     return a.position == b.position;
                                   }),
                       candidates.end());
    }
    ParallelDecoder decoder(bits, std::move(candidates), destination, limit, threads, options);
    outcome = decoder.Run(produced);
    shown = decoder.Shown();
  } catch (const std::bad_alloc&) {
    outcome = Outcome::kUndecided;
  }
  if (outcome == Outcome::kDecoded) return DecompressStatus::kOk;
  *produced = 0;
  if (outcome == Outcome::kFailed) return DecompressStatus::kFailed;
  // Anything else short of a verified chain: the one-call decoder decides,
  // with its progress going on from where the walk stood.
  return OneCallDecode(source, sourceLength, destination, capacity, produced, options, shown);
}

}  // namespace

DecompressStatus DecompressBzip2Parallel(const unsigned char* source, std::size_t sourceLength,
                                         unsigned char* destination, std::size_t capacity,
                                         std::size_t* produced, const DecodeOptions& options) {
  return Decode(source, sourceLength, destination, capacity, produced, options, {});
}

DecompressStatus DecompressBzip2WithFalseStarts(const unsigned char* source,
                                                std::size_t sourceLength,
                                                unsigned char* destination, std::size_t capacity,
                                                std::size_t* produced,
                                                const DecodeOptions& options,
                                                const std::vector<std::uint64_t>& falseStarts) {
  return Decode(source, sourceLength, destination, capacity, produced, options, falseStarts);
}

}  // namespace velmora
