// A small x86-64 ELF program made here, for the tests of format 2's labels:
// functions that call each other, load each other's addresses RIP-relative
// and are named by relative relocations, as a linker lays them out. A new
// build inserts functions and changes constants, so that every reference
// across an insertion changes its bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "patch_test_support.h"

namespace velmora::test {

struct ElfBuild {
  int functions = 400;
  // Functions that the new build inserts before the one of that index.
  std::vector<int> insertedBefore;
  int constantSeed = 1;
};

inline ByteVector MakeElf(const ElfBuild& build) {
  constexpr std::uint64_t kBase = 0x1000;  // address minus file offset
  constexpr std::size_t kCodeOffset = 0x200;
  auto put = [](ByteVector& out, std::size_t at, std::uint64_t value, unsigned width) {
    if (out.size() < at + width) out.resize(at + width);
    for (unsigned i = 0; i < width; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  // Lay out the functions: index in the new numbering, and extras.
  std::vector<int> order;
  int extra = build.functions;
  for (int i = 0; i < build.functions; ++i) {
    for (int before : build.insertedBefore) {
      if (before == i) order.push_back(extra++);
    }
    order.push_back(i);
  }
  const int total = extra;
  constexpr std::size_t kFunctionSize = 32;
  std::vector<std::size_t> start(static_cast<std::size_t>(total));
  for (std::size_t k = 0; k < order.size(); ++k) {
    start[static_cast<std::size_t>(order[k])] = kCodeOffset + k * kFunctionSize;
  }
  ByteVector out(kCodeOffset + order.size() * kFunctionSize, 0xCC);
  for (std::size_t k = 0; k < order.size(); ++k) {
    const int f = order[k];
    std::size_t at = start[static_cast<std::size_t>(f)];
    const int callee = f < build.functions ? (f * 7 + 3) % build.functions : f % build.functions;
    const int loaded =
        f < build.functions ? (f * 3 + 1) % build.functions : (f + 5) % build.functions;
    out[at] = 0xB8;  // mov eax, imm32
    put(out, at + 1,
        static_cast<std::uint32_t>(f * 2654435761u + build.constantSeed * (f % 5 == 0)), 4);
    at += 5;
    out[at] = 0xE8;  // call rel32
    put(out, at + 1, start[static_cast<std::size_t>(callee)] - (at + 5), 4);
    at += 5;
    out[at] = 0x48;  // lea rax, [rip + disp32]
    out[at + 1] = 0x8D;
    out[at + 2] = 0x05;
    put(out, at + 3, start[static_cast<std::size_t>(loaded)] - (at + 7), 4);
    at += 7;
    out[at] = 0xC3;  // ret
  }
  const std::size_t codeSize = out.size() - kCodeOffset;
  // A RELA entry of type R_X86_64_RELATIVE for every function, in order.
  const std::size_t relaOffset = out.size();
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::size_t at = out.size();
    put(out, at, kBase + relaOffset + 24 * k, 8);
    put(out, at + 8, 8, 8);
    put(out, at + 16, kBase + start[static_cast<std::size_t>(order[k])], 8);
  }
  const std::size_t relaSize = out.size() - relaOffset;
  const std::size_t sectionsOffset = out.size();
  out.resize(out.size() + 3 * 64);
  const auto section = [&](int index, unsigned type, std::uint64_t flags, std::uint64_t offset,
                           std::uint64_t size, std::uint64_t entsize) {
    const std::size_t at = sectionsOffset + 64 * static_cast<std::size_t>(index);
    put(out, at + 4, type, 4);
    put(out, at + 8, flags, 8);
    put(out, at + 16, kBase + offset, 8);
    put(out, at + 24, offset, 8);
    put(out, at + 32, size, 8);
    put(out, at + 56, entsize, 8);
  };
  section(1, 1, 6, kCodeOffset, codeSize, 0);
  section(2, 4, 2, relaOffset, relaSize, 24);
  const char ident[] =
      "\x7f"
      "ELF\x02\x01\x01";
  for (int i = 0; i < 7; ++i)
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(ident[i]);
  for (int i = 7; i < 16; ++i) out[static_cast<std::size_t>(i)] = 0;
  put(out, 16, 3, 2);
  put(out, 18, 62, 2);
  put(out, 20, 1, 4);
  put(out, 24, kBase + kCodeOffset, 8);
  put(out, 32, 64, 8);
  put(out, 40, sectionsOffset, 8);
  put(out, 48, 0, 4);
  put(out, 52, 64, 2);
  put(out, 54, 56, 2);
  put(out, 56, 1, 2);
  put(out, 58, 64, 2);
  put(out, 60, 3, 2);
  put(out, 62, 0, 2);
  // One PT_LOAD of the whole file.
  put(out, 64, 1, 4);
  put(out, 68, 5, 4);
  put(out, 72, 0, 8);
  put(out, 80, kBase, 8);
  put(out, 88, kBase, 8);
  put(out, 96, out.size(), 8);
  put(out, 104, out.size(), 8);
  put(out, 112, 0x1000, 8);
  for (std::size_t i = 120; i < kCodeOffset; ++i) out[i] = 0;
  return out;
}

}  // namespace velmora::test
