// A file's new content as commands against its old content: what the
// publisher's matcher produces and a format-2 DLTA section stores (byte
// layout in docs/format-2.md). Offsets here are absolute; the section's
// encoding turns them into the relative seeks that compress well.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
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

// The length of the new content that script writes against an old content
// of oldSize bytes; nullopt when a command has length 0 or an unknown kind,
// reads outside [0, oldSize], or the commands do not use exactly the add and
// literal bytes the script carries. Nothing else about a script can be
// wrong, so an expansion that passes this check never stops for the script.
std::optional<std::uint64_t> DeltaNewSize(const DeltaScript& script, std::uint64_t oldSize);

// Fills out (whose size is the length asked for) with the old content's
// bytes from offset on; false when they cannot be read.
using DeltaOldReader = std::function<bool(std::uint64_t offset, std::span<unsigned char> out)>;
// Appends bytes to the new content; false when they cannot be written.
using DeltaNewWriter = std::function<bool(std::span<const unsigned char> bytes)>;

enum class DeltaExpandResult { kDone, kInvalidScript, kReadFailed, kWriteFailed };

// Writes the new content that script describes, front to back, in pieces
// of at most a few MiB, reading the old content only through readOld.
// An invalid script (see DeltaNewSize) is refused before anything is read or
// written; a failed read or write stops at once.
DeltaExpandResult ExpandDelta(const DeltaScript& script, std::uint64_t oldSize,
                              const DeltaOldReader& readOld, const DeltaNewWriter& writeNew);

// The same for an old content in memory: the new content, or nullopt for an
// invalid script.
std::optional<std::vector<unsigned char>> ExpandDelta(std::span<const unsigned char> oldData,
                                                      const DeltaScript& script);

}  // namespace velmora::package
