#include "patch/program_references.h"

#include <Zydis/Zydis.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <thread>
#include <utility>

#include "patch/format2/layout.h"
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
class CodeSweep {
 public:
  CodeSweep(const Source& file, const Parsed& parsed, const SweepOptions& options)
      : m_file(file), m_parsed(parsed) {
    m_threads = options.threads != 0
                    ? options.threads
                    : std::clamp(platform::UsableProcessorCount(), 1u, kMostThreads);
    m_chunk = std::max<std::size_t>(options.chunk, 1);
  }

  bool Run(std::vector<Reference>* out) {
    if (ZYAN_FAILED(ZydisDecoderInit(
            &m_decoder, m_parsed.is64 ? ZYDIS_MACHINE_MODE_LONG_64 : ZYDIS_MACHINE_MODE_LEGACY_32,
            m_parsed.is64 ? ZYDIS_STACK_WIDTH_64 : ZYDIS_STACK_WIDTH_32)) ||
        ZYAN_FAILED(ZydisDecoderEnableMode(&m_decoder, ZYDIS_DECODER_MODE_MINIMAL, ZYAN_TRUE))) {
      return false;
    }
    std::vector<unsigned char> window;
    std::vector<Chunk> chunks(m_threads);
    for (const Region& region : m_parsed.code) {
      // at: where the true decoding stands, which a window starts from.
      for (std::uint64_t at = 0; at < region.size;) {
        const std::uint64_t span = std::min<std::uint64_t>(
            region.size - at, static_cast<std::uint64_t>(m_chunk) * m_threads);
        // Instructions that start in the window may reach into the bytes
        // after it.
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(region.size - at, span + kLongestInstruction));
        if (!m_file.Read(region.offset + at, n, window)) return false;
        const auto starts = static_cast<std::size_t>(span);
        const std::size_t used = (starts + m_chunk - 1) / m_chunk;
        const std::uint64_t base = region.offset + at;
        {
          std::vector<std::jthread> workers;
          for (std::size_t k = 1; k < used; ++k) {
            workers.emplace_back([&, k] { Decode(window, n, base, k, starts, &chunks[k]); });
          }
          Decode(window, n, base, 0, starts, &chunks[0]);
        }
        std::size_t p = 0;
        for (std::size_t k = 0; k < used; ++k) {
          const Chunk& chunk = chunks[k];
          while (p < chunk.end && !chunk.IsStart(p)) {
            p += Step(window.data() + p, n - p, base + p, out);
          }
          if (p >= chunk.end) continue;
          const auto first = std::lower_bound(chunk.starts.begin(), chunk.starts.end(), p);
          out->insert(out->end(), chunk.references.begin() + (first - chunk.starts.begin()),
                      chunk.references.end());
          p = chunk.next;
        }
        at += p;
      }
    }
    return true;
  }

 private:
  static constexpr unsigned kMostThreads = 8;

  // One chunk decoded from its first byte, positions relative to the window.
  struct Chunk {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::vector<std::uint64_t> startBits;  // the instruction starts in [begin, end)
    std::vector<std::size_t> starts;       // the instruction start of each reference
    std::vector<Reference> references;
    std::size_t next = 0;  // where its decoding leaves the chunk
    bool IsStart(std::size_t p) const {
      const std::size_t bit = p - begin;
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

  // Chunk k of a window of n bytes at file offset base, whose instructions
  // start before starts.
  void Decode(const std::vector<unsigned char>& window, std::size_t n, std::uint64_t base,
              std::size_t k, std::size_t starts, Chunk* chunk) const {
    chunk->begin = k * m_chunk;
    chunk->end = std::min(starts, chunk->begin + m_chunk);
    chunk->startBits.assign((chunk->end - chunk->begin + 63) / 64, 0);
    chunk->starts.clear();
    chunk->references.clear();
    std::size_t p = chunk->begin;
    while (p < chunk->end) {
      const std::size_t bit = p - chunk->begin;
      chunk->startBits[bit / 64] |= std::uint64_t{1} << (bit % 64);
      const std::size_t length = Step(window.data() + p, n - p, base + p, &chunk->references);
      chunk->starts.resize(chunk->references.size(), p);
      p += length;
    }
    chunk->next = p;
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

std::optional<ProgramReferences> FindReferences(std::uint64_t size, const DeltaOldReader& read,
                                                const SweepOptions& options) {
  if (size >= kLargestOffset) return std::nullopt;
  const Source file(size, read);
  std::optional<Parsed> parsed = ParseElf(file);
  if (!parsed) parsed = ParsePe(file);
  if (!parsed || parsed->segments.empty()) return std::nullopt;
  ProgramReferences found;
  found.segments = parsed->segments;
  std::vector<Reference> code;
  if (!CodeSweep(file, *parsed, options).Run(&code)) return std::nullopt;
  // The fields in offset order, the code's before the others at one offset.
  // Each list is mostly in order already (code regions and relocation
  // tables run up the file), so only one that is not is sorted, and the two
  // are then merged, as sorting them as one would place them.
  const auto byOffset = [](const Reference& a, const Reference& b) {
    return a.Offset() < b.Offset();
  };
  std::vector<Reference>& absolute = parsed->absolute;
  for (std::vector<Reference>* list : {&code, &absolute}) {
    if (!std::is_sorted(list->begin(), list->end(), byOffset)) {
      std::stable_sort(list->begin(), list->end(), byOffset);
    }
  }
  std::vector<Reference>& all = found.references;
  all.reserve(code.size() + absolute.size());
  std::merge(code.begin(), code.end(), absolute.begin(), absolute.end(), std::back_inserter(all),
             byOffset);
  code = {};
  absolute = {};
  // A field that overlaps the one before it is left as it is.
  std::size_t kept = 0;
  std::uint64_t end = 0;
  for (const Reference& reference : all) {
    if (reference.Offset() < end) continue;
    if (reference.Offset() + reference.Width() > size) continue;
    all[kept++] = reference;
    end = reference.Offset() + reference.Width();
  }
  all.erase(all.begin() + static_cast<std::ptrdiff_t>(kept), all.end());
  all.shrink_to_fit();
  if (all.empty()) return std::nullopt;
  return found;
}

TransformResult RewriteFields(
    std::uint64_t size, const std::vector<Reference>& references, const DeltaOldReader& read,
    const DeltaNewWriter& write,
    const std::function<std::optional<std::uint64_t>(const Reference&, std::uint64_t)>& change) {
  const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kPiece + 8);
  std::size_t next = 0;
  for (std::uint64_t at = 0; at < size;) {
    std::uint64_t end = at + std::min<std::uint64_t>(kPiece, size - at);
    // A piece ends after a field that it would cut.
    for (std::size_t k = next; k < references.size() && references[k].Offset() < end; ++k) {
      end = std::max(end, references[k].Offset() + references[k].Width());
    }
    const std::size_t n = static_cast<std::size_t>(end - at);
    if (!read(at, {buffer.get(), n})) return TransformResult::kReadFailed;
    for (; next < references.size() && references[next].Offset() < end; ++next) {
      const Reference& reference = references[next];
      unsigned char* field = buffer.get() + (reference.Offset() - at);
      const std::optional<std::uint64_t> value = change(reference, Le(field, reference.Width()));
      if (!value) return TransformResult::kInvalid;
      PutLe(field, reference.Width(), *value);
    }
    if (!write({buffer.get(), n})) return TransformResult::kWriteFailed;
    at = end;
  }
  return TransformResult::kDone;
}

std::vector<unsigned char> EncodeLabelRecipe(const LabelRecipe& recipe) {
  std::vector<unsigned char> out;
  unsigned char bytes[package2::kMaxLeb128Size];
  const auto put = [&](std::uint64_t value) {
    out.insert(out.end(), bytes, package2::PutLeb128(bytes, value));
  };
  put(recipe.nearBound);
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

std::optional<LabelRecipe> DecodeLabelRecipe(std::span<const unsigned char> bytes) {
  const unsigned char* at = bytes.data();
  const unsigned char* end = bytes.data() + bytes.size();
  LabelRecipe recipe;
  const std::optional<std::uint64_t> bound = package2::TakeLeb128(&at, end);
  if (!bound || *bound > kMaxNearBound) return std::nullopt;
  recipe.nearBound = static_cast<std::uint32_t>(*bound);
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

TransformResult MakeLabelledForm(std::uint64_t size, const DeltaOldReader& read,
                                 const DeltaNewWriter& write, std::vector<std::uint64_t>* targets,
                                 std::uint32_t nearBound) {
  const std::optional<ProgramReferences> found = FindReferences(size, read);
  if (!found) return TransformResult::kInvalid;
  // The targets first, in a pass that writes nothing.
  targets->clear();
  // Folded into distinct ones as they come, so that a program with many
  // more references than targets never holds one address per reference.
  std::size_t folded = std::size_t{1} << 20;
  std::vector<std::uint64_t> spare;
  const auto fold = [targets, &spare] {
    SortAddresses(*targets, spare);
    targets->erase(std::unique(targets->begin(), targets->end()), targets->end());
  };
  const TransformResult collected = RewriteFields(
      size, found->references, read, [](std::span<const unsigned char>) { return true; },
      [&](const Reference& reference, std::uint64_t value) -> std::optional<std::uint64_t> {
        if (KeepsValue(reference, value, nearBound)) return value;
        const std::optional<std::uint64_t> target = found->TargetOf(reference, value);
        if (!target) return std::nullopt;
        targets->push_back(*target);
        if (targets->size() >= 2 * folded) {
          fold();
          folded = std::max(folded, targets->size());
        }
        return value;
      });
  if (collected != TransformResult::kDone) return collected;
  fold();
  targets->shrink_to_fit();
  return RewriteFields(
      size, found->references, read, write,
      [&](const Reference& reference, std::uint64_t value) -> std::optional<std::uint64_t> {
        if (KeepsValue(reference, value, nearBound)) return value;
        const std::uint64_t target = *found->TargetOf(reference, value);
        return LabelValue(
            reference,
            static_cast<std::uint64_t>(std::lower_bound(targets->begin(), targets->end(), target) -
                                       targets->begin()),
            nearBound);
      });
}

TransformResult MakeUnlabelledContent(const LabelRecipe& recipe,
                                      const std::vector<std::uint64_t>& oldTargets,
                                      std::uint64_t formSize, const DeltaOldReader& readForm,
                                      const DeltaNewWriter& write) {
  if (recipe.oldCount != oldTargets.size() || recipe.shifts.size() != oldTargets.size()) {
    return TransformResult::kInvalid;
  }
  const std::optional<ProgramReferences> found = FindReferences(formSize, readForm);
  if (!found) return TransformResult::kInvalid;
  return RewriteFields(
      formSize, found->references, readForm, write,
      [&](const Reference& reference, std::uint64_t value) -> std::optional<std::uint64_t> {
        if (KeepsValue(reference, value, recipe.nearBound)) return value;
        const std::uint64_t label =
            reference.Kind() == ReferenceKind::kRelative32 ? value - recipe.nearBound : value;
        std::uint64_t target = 0;
        if (label < oldTargets.size()) {
          const std::optional<std::int64_t>& shift = recipe.shifts[static_cast<std::size_t>(label)];
          if (!shift) return std::nullopt;
          target = oldTargets[static_cast<std::size_t>(label)] + static_cast<std::uint64_t>(*shift);
        } else if (label - oldTargets.size() < recipe.added.size()) {
          target = recipe.added[static_cast<std::size_t>(label - oldTargets.size())];
        } else {
          return std::nullopt;
        }
        return found->ValueFor(reference, target);
      });
}

}  // namespace velmora::package
