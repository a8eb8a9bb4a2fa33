// A file's new content as commands against its old content: what the
// publisher's matcher produces and a format-2 DLTA section stores (byte
// layout in docs/format-2.md). Offsets here are absolute; the section's
// encoding turns them into the relative seeks that compress well.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace velmora::package {

enum class DeltaOp : std::uint8_t { kCopy = 1, kAdd = 2, kLiteral = 3 };

// kCopy and kAdd read `length` old bytes from `oldOffset`; kAdd takes the
// next `length` bytes of the add stream, kLiteral the next `length` bytes of
// the literal stream (its oldOffset is unused and 0).
struct DeltaCommand {
  DeltaOp op = DeltaOp::kLiteral;
  std::uint64_t oldOffset = 0;
  std::uint64_t length = 0;

  friend bool operator==(const DeltaCommand&, const DeltaCommand&) = default;
};

struct DeltaScript {
  std::vector<DeltaCommand> commands;
  std::vector<unsigned char> addBytes;
  std::vector<unsigned char> literalBytes;
};

}  // namespace velmora::package
