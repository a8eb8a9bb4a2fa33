#include "patch/program_references.h"

#include <Zydis/Zydis.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "patch/format2/layout.h"
#include "patch/parallel_items.h"
#include "platform/freed_memory.h"
#include "platform/processors.h"

namespace velmora::package {

namespace {

constexpr std::size_t kPiece = std::size_t{1} << 20;
constexpr std::size_t kLongestInstruction = 15;
constexpr std::uint64_t kLargestOffset = std::uint64_t{1} << 56;

std::uint64_t Le(const unsigned char* p, unsigned width) {
  std::uint64_t value = 0;
  for (unsigned i = width; i-- > 0;) value = (value << 8) | p[i];
  return value;
}
void PutLe(unsigned char* p, unsigned width, std::uint64_t value) {
  for (unsigned i = 0; i < width; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Positioned reads of a file whose size is known; every read within it.
class Source {
 public:
  Source(std::uint64_t size, const DeltaOldReader& read) : m_size(size), m_read(read) {}
  std::uint64_t Size() const { return m_size; }
  bool Read(std::uint64_t offset, std::size_t n, std::vector<unsigned char>& out) const {
    if (offset > m_size || n > m_size - offset) return false;
    out.resize(n);
    return n == 0 || m_read(offset, {out.data(), n});
  }
  std::optional<std::uint64_t> Number(std::uint64_t offset, unsigned width) const {
    std::vector<unsigned char> bytes;
    if (!Read(offset, width, bytes)) return std::nullopt;
    return Le(bytes.data(), width);
  }

 private:
  std::uint64_t m_size;
  const DeltaOldReader& m_read;
};

struct Region {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// What the headers say: the mapping, the code to decode and where the
// absolute references are.
struct Parsed {
  std::vector<ProgramSegment> segments;
  std::vector<Region> code;
  bool is64 = true;
  std::vector<Reference> absolute;
};

std::optional<std::uint64_t> OffsetOf(const std::vector<ProgramSegment>& segments,
                                      std::uint64_t address, unsigned width) {
  for (const ProgramSegment& segment : segments) {
    if (address >= segment.address && address - segment.address < segment.size &&
        segment.size - (address - segment.address) >= width) {
      return segment.offset + (address - segment.address);
    }
  }
  return std::nullopt;
}

bool InCode(const std::vector<Region>& code, std::uint64_t offset, unsigned width) {
  return std::any_of(code.begin(), code.end(), [&](const Region& region) {
    return offset + width > region.offset && offset < region.offset + region.size;
  });
}

// x86-64 ELF: executable sections are the code; the fields of relocation
// tables (each RELA entry's offset, and the addend of a relative one) and
// the words that RELR tables relocate are absolute references.
std::optional<Parsed> ParseElf(const Source& file) {
  std::vector<unsigned char> header;
  if (!file.Read(0, 64, header)) return std::nullopt;
  if (std::memcmp(header.data(),
                  "\x7f"
                  "ELF",
                  4) != 0 ||
      header[4] != 2 || header[5] != 1 || Le(&header[18], 2) != 62) {
    return std::nullopt;
  }
  Parsed parsed;
  const std::uint64_t phoff = Le(&header[32], 8);
  const std::uint64_t shoff = Le(&header[40], 8);
  const unsigned phentsize = static_cast<unsigned>(Le(&header[54], 2));
  const unsigned phnum = static_cast<unsigned>(Le(&header[56], 2));
  const unsigned shentsize = static_cast<unsigned>(Le(&header[58], 2));
  const unsigned shnum = static_cast<unsigned>(Le(&header[60], 2));
  if (phentsize < 56 || shentsize < 64) return std::nullopt;
  std::vector<unsigned char> entry;
  for (unsigned i = 0; i < phnum; ++i) {
    if (!file.Read(phoff + std::uint64_t{i} * phentsize, 56, entry)) return std::nullopt;
    if (Le(&entry[0], 4) != 1) continue;  // PT_LOAD
    const std::uint64_t offset = Le(&entry[8], 8);
    const std::uint64_t size = Le(&entry[32], 8);
    if (offset > file.Size() || size > file.Size() - offset) return std::nullopt;
    parsed.segments.push_back({offset, size, Le(&entry[16], 8)});
  }
  struct Table {
    std::uint64_t offset, size;
    unsigned type;
  };
  std::vector<Table> tables;
  for (unsigned i = 0; i < shnum; ++i) {
    if (!file.Read(shoff + std::uint64_t{i} * shentsize, 64, entry)) return std::nullopt;
    const unsigned type = static_cast<unsigned>(Le(&entry[4], 4));
    const std::uint64_t flags = Le(&entry[8], 8);
    const std::uint64_t offset = Le(&entry[24], 8);
    const std::uint64_t size = Le(&entry[32], 8);
    if (type == 8 || (flags & 2) == 0) continue;  // SHT_NOBITS, or not loaded
    if (offset > file.Size() || size > file.Size() - offset) return std::nullopt;
    if (type == 1 && (flags & 4) != 0) parsed.code.push_back({offset, size});
    if (type == 4 || type == 19) tables.push_back({offset, size, type});  // SHT_RELA, SHT_RELR
  }
  std::vector<unsigned char> bytes;
  for (const Table& table : tables) {
    for (std::uint64_t at = 0; at < table.size;) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(table.size - at, (kPiece / 24) * 24));
      if (!file.Read(table.offset + at, n, bytes)) return std::nullopt;
      if (table.type == 4) {
        for (std::size_t k = 0; k + 24 <= n; k += 24) {
          const std::uint64_t offset = table.offset + at + k;
          parsed.absolute.emplace_back(offset, 0, ReferenceKind::kAbsolute64);
          const std::uint32_t kind = static_cast<std::uint32_t>(Le(&bytes[k + 8], 4));
          // R_X86_64_RELATIVE and R_X86_64_IRELATIVE: the addend is an address.
          if (kind == 8 || kind == 37) {
            parsed.absolute.emplace_back(offset + 16, 0, ReferenceKind::kAbsolute64);
          }
        }
      } else {
        // RELR: an even word is an address to relocate, an odd one a bitmap
        // of the 63 words after the last address.
        std::uint64_t next = 0;
        for (std::size_t k = 0; k + 8 <= n; k += 8) {
          const std::uint64_t word = Le(&bytes[k], 8);
          std::vector<std::uint64_t> addresses;
          if ((word & 1) == 0) {
            addresses.push_back(word);
            next = word + 8;
          } else {
            for (unsigned bit = 1; bit < 64; ++bit) {
              if ((word >> bit) & 1) addresses.push_back(next + 8 * (bit - 1));
            }
            next += 8 * 63;
          }
          for (const std::uint64_t address : addresses) {
            const std::optional<std::uint64_t> offset = OffsetOf(parsed.segments, address, 8);
            if (offset && !InCode(parsed.code, *offset, 8)) {
              parsed.absolute.emplace_back(*offset, 0, ReferenceKind::kAbsolute64);
            }
          }
        }
      }
      at += n;
    }
  }
  return parsed;
}

// PE: executable sections are the code; the base relocations name the
// absolute references (those inside code are left, so that no rewritten
// field can change how the code around it decodes).
std::optional<Parsed> ParsePe(const Source& file) {
  std::vector<unsigned char> bytes;
  if (!file.Read(0, 64, bytes) || bytes[0] != 'M' || bytes[1] != 'Z') return std::nullopt;
  const std::uint64_t pe = Le(&bytes[0x3C], 4);
  std::vector<unsigned char> coff;
  if (!file.Read(pe, 24, coff) || std::memcmp(coff.data(), "PE\0\0", 4) != 0) return std::nullopt;
  const unsigned machine = static_cast<unsigned>(Le(&coff[4], 2));
  const unsigned sections = static_cast<unsigned>(Le(&coff[6], 2));
  const unsigned optionalSize = static_cast<unsigned>(Le(&coff[20], 2));
  std::vector<unsigned char> optional;
  if (optionalSize < 96 || !file.Read(pe + 24, optionalSize, optional)) return std::nullopt;
  const unsigned magic = static_cast<unsigned>(Le(&optional[0], 2));
  Parsed parsed;
  if (machine == 0x8664 && magic == 0x20B) {
    parsed.is64 = true;
  } else if (machine == 0x14C && magic == 0x10B) {
    parsed.is64 = false;
  } else {
    return std::nullopt;
  }
  const std::uint64_t imageBase = parsed.is64 ? Le(&optional[24], 8) : Le(&optional[28], 4);
  const std::size_t directories = parsed.is64 ? 112 : 96;
  const std::uint64_t count = Le(&optional[directories - 4], 4);
  std::uint64_t relocRva = 0, relocSize = 0;
  if (count > 5 && directories + 6 * 8 <= optional.size()) {
    relocRva = Le(&optional[directories + 40], 4);
    relocSize = Le(&optional[directories + 44], 4);
  }
  std::vector<unsigned char> table;
  if (!file.Read(pe + 24 + optionalSize, std::size_t{40} * sections, table)) return std::nullopt;
  for (unsigned i = 0; i < sections; ++i) {
    const unsigned char* s = &table[std::size_t{40} * i];
    const std::uint64_t virtualSize = Le(s + 8, 4);
    const std::uint64_t rva = Le(s + 12, 4);
    const std::uint64_t rawSize = Le(s + 16, 4);
    const std::uint64_t rawOffset = Le(s + 20, 4);
    const std::uint64_t characteristics = Le(s + 36, 4);
    const std::uint64_t size = virtualSize == 0 ? rawSize : std::min(rawSize, virtualSize);
    if (size == 0) continue;
    if (rawOffset > file.Size() || size > file.Size() - rawOffset) return std::nullopt;
    parsed.segments.push_back({rawOffset, size, imageBase + rva});
    if ((characteristics & 0x20000000) != 0) parsed.code.push_back({rawOffset, size});
  }
  const std::optional<std::uint64_t> relocOffset =
      relocSize ? OffsetOf(parsed.segments, imageBase + relocRva, 8) : std::nullopt;
  if (relocOffset && relocSize <= file.Size() - *relocOffset &&
      file.Read(*relocOffset, static_cast<std::size_t>(relocSize), bytes)) {
    for (std::size_t block = 0; block + 8 <= bytes.size();) {
      const std::uint64_t page = Le(&bytes[block], 4);
      const std::size_t blockSize = static_cast<std::size_t>(Le(&bytes[block + 4], 4));
      if (blockSize < 8 || blockSize > bytes.size() - block) break;
      for (std::size_t k = block + 8; k + 2 <= block + blockSize; k += 2) {
        const unsigned entry = static_cast<unsigned>(Le(&bytes[k], 2));
        const unsigned type = entry >> 12;
        if (type != 3 && type != 10) continue;  // HIGHLOW, DIR64
        const unsigned width = type == 10 ? 8 : 4;
        const std::optional<std::uint64_t> offset =
            OffsetOf(parsed.segments, imageBase + page + (entry & 0xFFF), width);
        if (offset && !InCode(parsed.code, *offset, width)) {
          parsed.absolute.emplace_back(
              *offset, 0, width == 8 ? ReferenceKind::kAbsolute64 : ReferenceKind::kAbsolute32);
        }
      }
      block += blockSize;
    }
  }
  return parsed;
}

// Relative calls and jumps of 32 bits and RIP-relative operands, from a
// linear decoding of each code region; a byte that starts no instruction is
// stepped over. Decoding is sequential by nature, so each thread decodes a
// chunk of its own from the chunk's first byte, and the chunks are then
// joined in order: the true decoding, coming from the chunk before, enters a
// chunk at some instruction start; from there on it is that chunk's own
// decoding, which starts from any offset lead to the same instructions
// again once they meet one (x86 code meets within a few instructions). Where
// they do not meet, the true decoding goes on byte by byte until they do.
// So the fields are those of one linear decoding, whatever the threads.
// Each chunk is joined as soon as it is decoded, while the threads decode
// the ones after it.
class CodeSweep {
 public:
  CodeSweep(const Source& file, const Parsed& parsed, const SweepOptions& options)
      : m_file(file), m_parsed(parsed) {
    m_threads = options.threads != 0
                    ? options.threads
                    : std::clamp(platform::UsableProcessorCount(), 1u, kMostThreads);
    m_chunk = std::max<std::size_t>(options.chunk, 1);
  }

  // reached(offset) is told, as the decoding goes, that out holds every
  // field before offset.
  template <typename Reached>
  bool Run(std::vector<Reference>* out, const Reached& reached) {
    if (ZYAN_FAILED(ZydisDecoderInit(
            &m_decoder, m_parsed.is64 ? ZYDIS_MACHINE_MODE_LONG_64 : ZYDIS_MACHINE_MODE_LEGACY_32,
            m_parsed.is64 ? ZYDIS_STACK_WIDTH_64 : ZYDIS_STACK_WIDTH_32)) ||
        ZYAN_FAILED(ZydisDecoderEnableMode(&m_decoder, ZYDIS_DECODER_MODE_MINIMAL, ZYAN_TRUE))) {
      return false;
    }
    // Four chunks for each thread: one the system puts off holds up the
    // joining, and the others go on meanwhile.
    std::vector<Chunk> chunks(std::size_t{4} * m_threads);
    // Made here rather than on the threads, each of which would otherwise
    // keep its own heap of freed chunks that nothing else takes again.
    std::uint64_t largest = 0;
    for (const Region& region : m_parsed.code) largest = std::max(largest, region.size);
    const auto most = static_cast<std::size_t>(std::min<std::uint64_t>(largest, m_chunk));
    if (m_threads > 1) {
      for (Chunk& chunk : chunks) {
        chunk.bytes.reserve(most + kLongestInstruction);
        chunk.startBits.reserve(most / 64 + 1);
        chunk.references.reserve(most / 8);
      }
    }
    for (const Region& region : m_parsed.code) {
      const std::size_t count = static_cast<std::size_t>((region.size + m_chunk - 1) / m_chunk);
      // Where the true decoding stands, relative to the region.
      std::uint64_t at = 0;
      const auto make = [&](std::size_t k, Chunk& chunk) {
        return Decode(region, static_cast<std::uint64_t>(k) * m_chunk, &chunk);
      };
      const auto take = [&](std::size_t, Chunk& chunk) {
        const std::uint64_t end = chunk.begin + chunk.size;
        while (at < end && !chunk.IsStart(at)) {
          const std::size_t p = static_cast<std::size_t>(at - chunk.begin);
          at += Step(chunk.bytes.data() + p, chunk.bytes.size() - p, region.offset + at, out);
        }
        if (at < end) {
          // The fields of the instructions from at on: those before end
          // before it.
          const auto first = std::lower_bound(
              chunk.references.begin(), chunk.references.end(), region.offset + at,
              [](const Reference& r, std::uint64_t offset) { return r.Offset() < offset; });
          out->insert(out->end(), first, chunk.references.end());
          at = chunk.next;
        }
        reached(region.offset + at);
        return true;
      };
      if (!InOrderOnThreads(count, m_threads, chunks, make, take)) return false;
    }
    return true;
  }
  ~CodeSweep() {
    // The chunks grew on the threads, in arenas of their own that the rest
    // of the run would not use again.
    platform::ReturnFreedMemory();
  }

 private:
  static constexpr unsigned kMostThreads = 16;

  // One chunk of a region decoded from its first byte.
  struct Chunk {
    std::uint64_t begin = 0;  // relative to the region
    std::size_t size = 0;
    // Its bytes and those after it that an instruction starting in it may
    // reach.
    std::vector<unsigned char> bytes;
    std::vector<std::uint64_t> startBits;  // the instruction starts in it
    std::vector<Reference> references;
    std::uint64_t next = 0;  // where its decoding leaves the chunk
    bool IsStart(std::uint64_t at) const {
      const std::uint64_t bit = at - begin;
      return (startBits[bit / 64] >> (bit % 64)) & 1;
    }
  };

  // Decodes the instruction at bytes (n of them available) of file offset
  // start, adding its fields to out; its length, 1 where none decodes.
  std::size_t Step(const unsigned char* bytes, std::size_t n, std::uint64_t start,
                   std::vector<Reference>* out) const {
    ZydisDecodedInstruction instruction;
    if (ZYAN_FAILED(ZydisDecoderDecodeInstruction(&m_decoder, nullptr, bytes, n, &instruction))) {
      return 1;
    }
    const ZydisDecodedInstructionRaw& raw = instruction.raw;
    for (const auto& imm : raw.imm) {
      if (imm.is_relative && imm.size == 32) {
        out->emplace_back(start + imm.offset, instruction.length - imm.offset - 4,
                          ReferenceKind::kRelative32);
      }
    }
    if (m_parsed.is64 && (instruction.attributes & ZYDIS_ATTRIB_HAS_MODRM) != 0 &&
        raw.modrm.mod == 0 && raw.modrm.rm == 5 && raw.disp.size == 32 &&
        instruction.address_width == 64) {
      out->emplace_back(start + raw.disp.offset, instruction.length - raw.disp.offset - 4,
                        ReferenceKind::kRelative32);
    }
    return instruction.length;
  }

  // The chunk of region at begin; false when its bytes cannot be read.
  bool Decode(const Region& region, std::uint64_t begin, Chunk* chunk) const {
    chunk->begin = begin;
    chunk->size = static_cast<std::size_t>(std::min<std::uint64_t>(m_chunk, region.size - begin));
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(region.size - begin, chunk->size + kLongestInstruction));
    if (!m_file.Read(region.offset + begin, n, chunk->bytes)) return false;
    chunk->startBits.assign((chunk->size + 63) / 64, 0);
    chunk->references.clear();
    const std::uint64_t base = region.offset + begin;
    std::size_t p = 0;
    while (p < chunk->size) {
      chunk->startBits[p / 64] |= std::uint64_t{1} << (p % 64);
      const std::size_t length = Step(chunk->bytes.data() + p, n - p, base + p, &chunk->references);
      p += length;
    }
    chunk->next = begin + p;
    return true;
  }

  const Source& m_file;
  const Parsed& m_parsed;
  unsigned m_threads = 1;
  std::size_t m_chunk = 0;
  ZydisDecoder m_decoder;
};

// Millions of addresses sorted a byte at a time, lowest first, each pass
// stable; the bytes that all addresses share (the high ones, mostly) cost
// only their count. spare: room for the passes, kept for the next sort.
void SortAddresses(std::vector<std::uint64_t>& values, std::vector<std::uint64_t>& spare) {
  if (values.size() < 2) return;
  spare.resize(values.size());
  for (unsigned shift = 0; shift < 64; shift += 8) {
    std::size_t count[256] = {};
    for (const std::uint64_t value : values) ++count[(value >> shift) & 255];
    if (count[(values[0] >> shift) & 255] == values.size()) continue;
    std::size_t sum = 0;
    for (std::size_t& c : count) sum += std::exchange(c, sum);
    for (const std::uint64_t value : values) spare[count[(value >> shift) & 255]++] = value;
    values.swap(spare);
  }
}

std::optional<std::uint64_t> AddressOf(const std::vector<ProgramSegment>& segments,
                                       std::uint64_t offset) {
  for (const ProgramSegment& segment : segments) {
    if (offset >= segment.offset && offset - segment.offset < segment.size) {
      return segment.address + (offset - segment.offset);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> ProgramReferences::TargetOf(const Reference& reference,
                                                         std::uint64_t value) const {
  if (reference.Kind() != ReferenceKind::kRelative32) return value;
  const std::optional<std::uint64_t> field = AddressOf(segments, reference.Offset());
  if (!field) return std::nullopt;
  const std::int64_t relative = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
  return *field + 4 + reference.Tail() + static_cast<std::uint64_t>(relative);
}

std::optional<std::uint64_t> ProgramReferences::ValueFor(const Reference& reference,
                                                         std::uint64_t target) const {
  if (reference.Kind() == ReferenceKind::kAbsolute64) return target;
  if (reference.Kind() == ReferenceKind::kAbsolute32) {
    if (target > UINT32_MAX) return std::nullopt;
    return target;
  }
  const std::optional<std::uint64_t> field = AddressOf(segments, reference.Offset());
  if (!field) return std::nullopt;
  const std::int64_t relative = static_cast<std::int64_t>(target - (*field + 4 + reference.Tail()));
  if (relative < INT32_MIN || relative > INT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(relative));
}

namespace {

// The fields of a content as the decoding finds them, in file order, for
// rewriters that start on the first pieces while the rest is decoded: the
// fields before UpTo() are all there and stay as they are.
class FoundFields {
 public:
  FoundFields() = default;
  // Fields found already, all of them (none is as good as any number).
  explicit FoundFields(const std::vector<Reference>& all)
      : m_all(&all), m_upTo(UINT64_MAX), m_found(true), m_ended(true) {}
  FoundFields(const FoundFields&) = delete;
  FoundFields& operator=(const FoundFields&) = delete;

  // For one pass in order: the fields before Forget's offset go, and the
  // finding waits while it is more than kAhead bytes beyond it, so that
  // only the fields near the rewriting are held.
  void ForOnePass() { m_forgetting = true; }

  // The mapping, first: it names the fields' targets.
  void Start(std::vector<ProgramSegment> segments) {
    {
      const std::lock_guard<std::mutex> guard(m_lock);
      m_program.segments = std::move(segments);
      m_started = true;
    }
    m_grown.notify_all();
  }
  // Fields that follow the ones before, all there are up to upTo.
  void Add(std::span<const Reference> fields, std::uint64_t upTo) {
    std::unique_lock<std::mutex> guard(m_lock);
    // The fields given so far are enough for the pass to get within kAhead
    // of their end: it is waited for there.
    if (m_forgetting) {
      m_taken.wait(guard, [&] { return m_abandoned || m_upTo <= m_passed + kAhead; });
    }
    m_program.references.insert(m_program.references.end(), fields.begin(), fields.end());
    m_count += fields.size();
    m_upTo = upTo;
    m_grown.notify_all();
  }
  // One pass has taken everything before offset.
  void Forget(std::uint64_t offset) {
    if (!m_forgetting) return;
    {
      const std::lock_guard<std::mutex> guard(m_lock);
      std::vector<Reference>& all = m_program.references;
      m_passed = offset;
      while (m_first < all.size() && all[m_first].Offset() < offset) ++m_first;
      if (m_first >= kCompact && 2 * m_first >= all.size()) {
        all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(m_first));
        m_first = 0;
      }
    }
    m_taken.notify_all();
  }
  // The pass stopped early: the finding need not wait for it.
  void Abandon() {
    {
      const std::lock_guard<std::mutex> guard(m_lock);
      m_abandoned = true;
    }
    m_taken.notify_all();
  }
  // No more: found false for a content that is no program or has no field
  // (or whose bytes could not be read), failure when the finding threw.
  void End(bool found, std::exception_ptr failure = {}) {
    {
      const std::lock_guard<std::mutex> guard(m_lock);
      m_found = found && m_count > 0;
      m_failure = failure;
      m_ended = true;
      m_upTo = UINT64_MAX;
    }
    m_grown.notify_all();
  }

  // Waits for the mapping; nullptr when the content is no program. Stays
  // valid, unchanged, while fields are added.
  const ProgramReferences* Program() {
    std::unique_lock<std::mutex> guard(m_lock);
    m_grown.wait(guard, [&] { return m_started || m_ended; });
    return m_started ? &m_program : nullptr;
  }
  // Waits until the fields before end are there, and copies those that
  // start in [begin, end) to out; false when the finding ended without
  // finding any.
  bool Copy(std::uint64_t begin, std::uint64_t end, std::vector<Reference>* out) {
    std::unique_lock<std::mutex> guard(m_lock);
    m_grown.wait(guard, [&] { return m_upTo >= end || m_ended; });
    if (m_ended && !m_found) return false;
    const std::vector<Reference>& all = *m_all;
    const auto from = std::lower_bound(Live(), all.end(), begin, ByOffset);
    out->assign(from, std::lower_bound(from, all.end(), end, ByOffset));
    return true;
  }
  // Where a piece that would start at offset starts: after the field that
  // runs over offset, if one does. Only for an offset below UpTo().
  std::uint64_t PieceStart(std::uint64_t offset) {
    std::unique_lock<std::mutex> guard(m_lock);
    m_grown.wait(guard, [&] { return m_upTo >= offset || m_ended; });
    const std::vector<Reference>& all = *m_all;
    const auto after = std::lower_bound(Live(), all.end(), offset, ByOffset);
    if (after == Live()) return offset;
    const Reference& before = *(after - 1);
    return std::max(offset, before.Offset() + before.Width());
  }
  // After the end: whether any field was found; throws what the finding threw.
  bool Found() {
    std::unique_lock<std::mutex> guard(m_lock);
    m_grown.wait(guard, [&] { return m_ended; });
    if (m_failure) std::rethrow_exception(m_failure);
    return m_found;
  }
  // After the end, all of them.
  ProgramReferences Take() {
    Found();
    return std::move(m_program);
  }

 private:
  static constexpr std::uint64_t kAhead = std::uint64_t{32} << 20;
  static constexpr std::size_t kCompact = std::size_t{1} << 16;

  static bool ByOffset(const Reference& r, std::uint64_t offset) { return r.Offset() < offset; }
  std::vector<Reference>::const_iterator Live() const {
    return m_all->begin() + static_cast<std::ptrdiff_t>(m_first);
  }

  std::mutex m_lock;
  std::condition_variable m_grown;
  std::condition_variable m_taken;
  ProgramReferences m_program;
  const std::vector<Reference>* m_all = &m_program.references;
  std::size_t m_count = 0;
  std::size_t m_first = 0;  // the first field not yet forgotten
  std::uint64_t m_passed = 0;
  bool m_forgetting = false;
  bool m_abandoned = false;
  std::uint64_t m_upTo = 0;
  bool m_started = false;
  bool m_found = false;
  bool m_ended = false;
  std::exception_ptr m_failure;
};

// The fields in offset order, the code's before the others at one offset,
// a field that overlaps the one before it or runs past the end left out:
// fed the fields of the code as its decoding reaches them, it hands on
// those before where the decoding stands merged with the others there.
class FieldMerge {
 public:
  FieldMerge(std::uint64_t size, std::vector<Reference> others, FoundFields* out)
      : m_size(size), m_others(std::move(others)), m_out(out) {
    if (!std::is_sorted(m_others.begin(), m_others.end(), ByOffset)) {
      std::stable_sort(m_others.begin(), m_others.end(), ByOffset);
    }
  }
  // code: fields of the code below upTo, none before those given earlier.
  void Add(std::span<const Reference> code, std::uint64_t upTo) {
    m_merged.clear();
    std::size_t k = 0;
    const auto keep = [&](const Reference& reference) {
      if (reference.Offset() < m_end) return;
      if (reference.Offset() + reference.Width() > m_size) return;
      m_merged.push_back(reference);
      m_end = reference.Offset() + reference.Width();
    };
    for (; m_next < m_others.size() && m_others[m_next].Offset() < upTo; ++m_next) {
      const Reference& other = m_others[m_next];
      for (; k < code.size() && code[k].Offset() <= other.Offset(); ++k) keep(code[k]);
      keep(other);
    }
    for (; k < code.size(); ++k) keep(code[k]);
    m_out->Add(m_merged, upTo);
  }

 private:
  static bool ByOffset(const Reference& a, const Reference& b) { return a.Offset() < b.Offset(); }

  std::uint64_t m_size;
  std::vector<Reference> m_others;
  std::size_t m_next = 0;
  std::uint64_t m_end = 0;
  std::vector<Reference> m_merged;
  FoundFields* m_out;
};

// Finds the fields of a program of size bytes into *out, handing them on
// as the decoding goes when the code regions run up the file one after
// the other (as linkers lay them out), else once all are decoded, sorted
// as one list.
void FindFields(std::uint64_t size, const DeltaOldReader& read, const SweepOptions& options,
                FoundFields* out) {
  try {
    if (size >= kLargestOffset) return out->End(false);
    const Source file(size, read);
    std::optional<Parsed> parsed = ParseElf(file);
    if (!parsed) parsed = ParsePe(file);
    if (!parsed || parsed->segments.empty()) return out->End(false);
    out->Start(parsed->segments);
    bool inOrder = true;
    for (std::size_t i = 1; i < parsed->code.size(); ++i) {
      const Region& before = parsed->code[i - 1];
      inOrder = inOrder && parsed->code[i].offset >= before.offset + before.size;
    }
    FieldMerge merge(size, std::move(parsed->absolute), out);
    std::vector<Reference> code;
    const auto reached = [&](std::uint64_t upTo) {
      if (!inOrder) return;
      merge.Add(code, upTo);
      code.clear();
    };
    if (!CodeSweep(file, *parsed, options).Run(&code, reached)) return out->End(false);
    if (!inOrder)
      std::stable_sort(code.begin(), code.end(),
                       [](const auto& a, const auto& b) { return a.Offset() < b.Offset(); });
    merge.Add(code, UINT64_MAX);
    out->End(true);
  } catch (...) {
    out->End(false, std::current_exception());
  }
}

}  // namespace

bool HasProgramHeaders(std::uint64_t size, const DeltaOldReader& read) {
  if (size >= kLargestOffset) return false;
  const Source file(size, read);
  std::optional<Parsed> parsed = ParseElf(file);
  if (!parsed) parsed = ParsePe(file);
  return parsed && !parsed->segments.empty();
}

std::optional<ProgramReferences> FindReferences(std::uint64_t size, const DeltaOldReader& read,
                                                const SweepOptions& options) {
  FoundFields fields;
  FindFields(size, read, options, &fields);
  if (!fields.Found()) return std::nullopt;
  ProgramReferences found = fields.Take();
  found.references.shrink_to_fit();
  return found;
}

namespace {

unsigned RewriteThreads() { return std::clamp(platform::UsableProcessorCount(), 1u, 16u); }

struct RewrittenPiece {
  std::uint64_t begin = 0;
  std::vector<unsigned char> bytes;
  std::vector<Reference> fields;
  TransformResult result = TransformResult::kDone;
  std::vector<std::uint64_t> targets;
};

// Rewrites a content of size bytes in pieces of about kPiece / 4 bytes on
// threads, a piece each (four for each thread are in memory at once, as
// many as the chunks of the decoding), each as soon as the fields in it
// are found: change is called for each of its fields (from several threads
// at once when there are more than one), finish once they are done, and
// take gets the pieces in order, their bytes rewritten, and returns false
// to stop. A piece that would cut a field ends after it. One thread calls
// everything in the order of the fields.
template <typename Change, typename Finish, typename Take>
TransformResult RewritePieces(unsigned threads, std::uint64_t size, FoundFields& fields,
                              const DeltaOldReader& read, const Change& change,
                              const Finish& finish, const Take& take) {
  constexpr std::uint64_t kRewritePiece = kPiece / 4;
  const std::size_t count = static_cast<std::size_t>((size + kRewritePiece - 1) / kRewritePiece);
  std::vector<RewrittenPiece> slots(std::size_t{4} * threads);
  if (threads > 1) {
    // As the decoding's chunks, made here.
    const auto most = static_cast<std::size_t>(std::min(size, kRewritePiece));
    for (RewrittenPiece& slot : slots) {
      slot.bytes.reserve(most + 8);
      slot.fields.reserve(most / 16);
    }
  }
  TransformResult result = TransformResult::kDone;
  const auto make = [&](std::size_t i, RewrittenPiece& slot) {
    slot.targets.clear();
    slot.result = TransformResult::kDone;
    const std::uint64_t nominal = static_cast<std::uint64_t>(i) * kRewritePiece;
    const std::uint64_t begin = i == 0 ? 0 : fields.PieceStart(nominal);
    const std::uint64_t end = i + 1 == count ? size : fields.PieceStart(nominal + kRewritePiece);
    if (!fields.Copy(begin, end, &slot.fields)) {
      slot.result = TransformResult::kInvalid;
      return true;
    }
    slot.begin = begin;
    slot.bytes.resize(static_cast<std::size_t>(end - begin));
    if (!read(begin, {slot.bytes.data(), slot.bytes.size()})) {
      slot.result = TransformResult::kReadFailed;
      return true;
    }
    for (const Reference& reference : slot.fields) {
      unsigned char* field = slot.bytes.data() + (reference.Offset() - begin);
      const std::optional<std::uint64_t> value =
          change(reference, Le(field, reference.Width()), slot);
      if (!value) {
        slot.result = TransformResult::kInvalid;
        return true;
      }
      PutLe(field, reference.Width(), *value);
    }
    finish(slot);
    return true;
  };
  const auto taken = [&](std::size_t i, RewrittenPiece& slot) {
    result = slot.result;
    if (result != TransformResult::kDone) return false;
    if (!take(slot)) {
      result = TransformResult::kWriteFailed;
      return false;
    }
    // The pieces after this one start after its nominal start, and so do
    // the fields that tell where they start.
    fields.Forget(static_cast<std::uint64_t>(i) * kRewritePiece);
    return true;
  };
  InOrderOnThreads(count, threads, slots, make, taken);
  if (threads > 1) {
    slots = {};
    platform::ReturnFreedMemory();
  }
  // Only a content with fields is a program to rewrite.
  if (!fields.Found()) return TransformResult::kInvalid;
  return result;
}

// The fields of the content that read gives, found on a thread of their
// own (on the calling one where none can be started) while run rewrites
// them; run(fields) is called once the mapping is known.
template <typename Run>
TransformResult WhileFinding(std::uint64_t size, const DeltaOldReader& read, const Run& run) {
  FoundFields fields;
  // Only a finder of its own may wait for the rewriting.
  fields.ForOnePass();
  std::jthread finder;
  try {
    finder = std::jthread([&] { FindFields(size, read, {}, &fields); });
  } catch (const std::system_error&) {
    finder = {};
  }
  if (!finder.joinable()) {
    FoundFields all;
    FindFields(size, read, {}, &all);
    const ProgramReferences* program = all.Program();
    if (program == nullptr) {
      all.Found();
      return TransformResult::kInvalid;
    }
    return run(*program, all);
  }
  // The finder is joined before fields goes, on every way out, and never
  // waits for a rewriting that stopped.
  const struct Joiner {
    std::jthread& thread;
    FoundFields& fields;
    ~Joiner() {
      fields.Abandon();
      thread.join();
    }
  } joiner{finder, fields};
  const ProgramReferences* program = fields.Program();
  if (program == nullptr) {
    fields.Found();
    return TransformResult::kInvalid;
  }
  return run(*program, fields);
}

}  // namespace

TransformResult RewriteFields(
    std::uint64_t size, const std::vector<Reference>& references, const DeltaOldReader& read,
    const DeltaNewWriter& write,
    const std::function<std::optional<std::uint64_t>(const Reference&, std::uint64_t)>& change) {
  FoundFields fields(references);
  return RewritePieces(
      1, size, fields, read,
      [&](const Reference& reference, std::uint64_t value, RewrittenPiece&) {
        return change(reference, value);
      },
      [](RewrittenPiece&) {},
      [&](RewrittenPiece& piece) {
        return write({piece.bytes.data(), piece.bytes.size()});
      });
}

std::uint32_t LabelTransformOf(const LabelRecipe& recipe) {
  return recipe.nearBound == 0 ? package2::kTransformLabels : package2::kTransformNearLabels;
}

std::vector<unsigned char> EncodeLabelRecipe(const LabelRecipe& recipe) {
  std::vector<unsigned char> out;
  unsigned char bytes[package2::kMaxLeb128Size];
  const auto put = [&](std::uint64_t value) {
    out.insert(out.end(), bytes, package2::PutLeb128(bytes, value));
  };
  if (recipe.nearBound != 0) put(recipe.nearBound);
  put(recipe.oldCount);
  std::int64_t previous = 0;
  for (const std::optional<std::int64_t>& shift : recipe.shifts) {
    // Code that moved as a whole moves its labels alike: the change from
    // one used label's shift to the next is mostly 0.
    if (!shift) {
      put(0);
      continue;
    }
    put(package2::Zigzag(static_cast<std::int64_t>(static_cast<std::uint64_t>(*shift) -
                                                   static_cast<std::uint64_t>(previous))) +
        1);
    previous = *shift;
  }
  put(recipe.added.size());
  std::uint64_t last = 0;
  for (const std::uint64_t address : recipe.added) {
    put(address - last);
    last = address;
  }
  return out;
}

std::optional<LabelRecipe> DecodeLabelRecipe(std::span<const unsigned char> bytes,
                                             std::uint32_t kind) {
  const unsigned char* at = bytes.data();
  const unsigned char* end = bytes.data() + bytes.size();
  LabelRecipe recipe;
  if (kind == package2::kTransformNearLabels) {
    // Without near fields the recipe is one of kind 2: one spelling each.
    const std::optional<std::uint64_t> bound = package2::TakeLeb128(&at, end);
    if (!bound || *bound == 0 || *bound > kMaxNearBound) return std::nullopt;
    recipe.nearBound = static_cast<std::uint32_t>(*bound);
  } else if (kind != package2::kTransformLabels) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> count = package2::TakeLeb128(&at, end);
  if (!count || *count > bytes.size()) return std::nullopt;
  recipe.oldCount = *count;
  recipe.shifts.reserve(static_cast<std::size_t>(*count));
  std::int64_t previous = 0;
  for (std::uint64_t i = 0; i < *count; ++i) {
    const std::optional<std::uint64_t> value = package2::TakeLeb128(&at, end);
    if (!value || *value == UINT64_MAX) return std::nullopt;
    if (*value == 0) {
      recipe.shifts.emplace_back();
      continue;
    }
    previous =
        static_cast<std::int64_t>(static_cast<std::uint64_t>(previous) +
                                  static_cast<std::uint64_t>(package2::Unzigzag(*value - 1)));
    recipe.shifts.emplace_back(previous);
  }
  const std::optional<std::uint64_t> added = package2::TakeLeb128(&at, end);
  if (!added || *added > static_cast<std::uint64_t>(end - at)) return std::nullopt;
  std::uint64_t last = 0;
  for (std::uint64_t i = 0; i < *added; ++i) {
    const std::optional<std::uint64_t> gap = package2::TakeLeb128(&at, end);
    if (!gap || (i > 0 && *gap == 0) || *gap > UINT64_MAX - last) return std::nullopt;
    last += *gap;
    recipe.added.push_back(last);
  }
  if (at != end) return std::nullopt;
  return recipe;
}

bool KeepsValue(const Reference& reference, std::uint64_t value, std::uint32_t nearBound) {
  if (reference.Kind() != ReferenceKind::kRelative32) return false;
  const auto field = static_cast<std::uint32_t>(value);
  return field < nearBound || field > UINT32_MAX - nearBound;
}

std::optional<std::uint64_t> LabelValue(const Reference& reference, std::uint64_t label,
                                        std::uint32_t nearBound) {
  if (reference.Kind() != ReferenceKind::kRelative32 || nearBound == 0) return label;
  if (label > UINT32_MAX - 2 * std::uint64_t{nearBound}) return std::nullopt;
  return label + nearBound;
}

namespace {

// The old form of a program whose fields are all in fields, found is
// their program.
TransformResult LabelledFormOf(const ProgramReferences& found, FoundFields& fields,
                               std::uint64_t size, const DeltaOldReader& read,
                               const DeltaNewWriter& write, std::vector<std::uint64_t>* targets,
                               std::uint32_t nearBound) {
  {
    // The targets first, in a pass that writes nothing; each piece's own
    // distinct ones, folded into the file's as they come, so that a
    // program with many more references than targets never holds one
    // address per reference.
    targets->clear();
    std::size_t folded = std::size_t{1} << 20;
    std::vector<std::uint64_t> spare;
    const auto fold = [targets, &spare] {
      SortAddresses(*targets, spare);
      targets->erase(std::unique(targets->begin(), targets->end()), targets->end());
    };
    const TransformResult collected = RewritePieces(
        RewriteThreads(), size, fields, read,
        [&](const Reference& reference, std::uint64_t value,
            RewrittenPiece& piece) -> std::optional<std::uint64_t> {
          if (KeepsValue(reference, value, nearBound)) return value;
          const std::optional<std::uint64_t> target = found.TargetOf(reference, value);
          if (!target) return std::nullopt;
          piece.targets.push_back(*target);
          return value;
        },
        [](RewrittenPiece& piece) {
          std::sort(piece.targets.begin(), piece.targets.end());
          piece.targets.erase(std::unique(piece.targets.begin(), piece.targets.end()),
                              piece.targets.end());
        },
        [&](RewrittenPiece& piece) {
          targets->insert(targets->end(), piece.targets.begin(), piece.targets.end());
          if (targets->size() >= 2 * folded) {
            fold();
            folded = std::max(folded, targets->size());
          }
          return true;
        });
    if (collected != TransformResult::kDone) return collected;
    fold();
    targets->shrink_to_fit();
    return RewritePieces(
        RewriteThreads(), size, fields, read,
        [&](const Reference& reference, std::uint64_t value,
            RewrittenPiece&) -> std::optional<std::uint64_t> {
          if (KeepsValue(reference, value, nearBound)) return value;
          const std::uint64_t target = *found.TargetOf(reference, value);
          return LabelValue(
              reference,
              static_cast<std::uint64_t>(
                  std::lower_bound(targets->begin(), targets->end(), target) - targets->begin()),
              nearBound);
        },
        [](RewrittenPiece&) {},
        [&](RewrittenPiece& piece) {
          return write({piece.bytes.data(), piece.bytes.size()});
        });
  }
}

}  // namespace

TransformResult MakeLabelledForm(std::uint64_t size, const DeltaOldReader& read,
                                 const DeltaNewWriter& write, std::vector<std::uint64_t>* targets,
                                 std::uint32_t nearBound) {
  // All the fields first: the passes after would only take the processors
  // from the decoding.
  FoundFields fields;
  FindFields(size, read, {}, &fields);
  const ProgramReferences* program = fields.Program();
  if (program == nullptr || !fields.Found()) return TransformResult::kInvalid;
  return LabelledFormOf(*program, fields, size, read, write, targets, nearBound);
}

TransformResult MakeLabelledForm(const ProgramReferences& found, std::uint64_t size,
                                 const DeltaOldReader& read, const DeltaNewWriter& write,
                                 std::vector<std::uint64_t>* targets, std::uint32_t nearBound) {
  FoundFields fields(found.references);
  return LabelledFormOf(found, fields, size, read, write, targets, nearBound);
}

std::optional<NewLabels> NewLabelsOf(const LabelRecipe& recipe,
                                     const std::vector<std::uint64_t>& oldTargets) {
  if (recipe.oldCount != oldTargets.size() || recipe.shifts.size() != oldTargets.size()) {
    return std::nullopt;
  }
  NewLabels labels;
  labels.addresses.reserve(oldTargets.size() + recipe.added.size());
  labels.used.reserve(oldTargets.size() + recipe.added.size());
  for (std::size_t label = 0; label < oldTargets.size(); ++label) {
    const std::optional<std::int64_t>& shift = recipe.shifts[label];
    labels.addresses.push_back(shift ? oldTargets[label] + static_cast<std::uint64_t>(*shift) : 0);
    labels.used.push_back(shift.has_value());
  }
  labels.addresses.insert(labels.addresses.end(), recipe.added.begin(), recipe.added.end());
  labels.used.resize(labels.addresses.size(), true);
  labels.nearBound = recipe.nearBound;
  return labels;
}

TransformResult MakeUnlabelledContent(const NewLabels& labels, std::uint64_t formSize,
                                      const DeltaOldReader& readForm, const DeltaNewWriter& write) {
  if (labels.used.size() != labels.addresses.size()) return TransformResult::kInvalid;
  // Each piece is rewritten and written as soon as its fields are found,
  // while the decoding goes on with the rest: the writing and the hash,
  // which take one thread each, run beside the decoding on all the others.
  return WhileFinding(formSize, readForm, [&](const ProgramReferences& found, FoundFields& fields) {
    return RewritePieces(
        RewriteThreads(), formSize, fields, readForm,
        [&](const Reference& reference, std::uint64_t value,
            RewrittenPiece&) -> std::optional<std::uint64_t> {
          if (KeepsValue(reference, value, labels.nearBound)) return value;
          const std::uint64_t label =
              reference.Kind() == ReferenceKind::kRelative32 ? value - labels.nearBound : value;
          if (label >= labels.addresses.size() || !labels.used[static_cast<std::size_t>(label)]) {
            return std::nullopt;
          }
          return found.ValueFor(reference, labels.addresses[static_cast<std::size_t>(label)]);
        },
        [](RewrittenPiece&) {},
        [&](RewrittenPiece& piece) {
          return write({piece.bytes.data(), piece.bytes.size()});
        });
  });
}

}  // namespace velmora::package
