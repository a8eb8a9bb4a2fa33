// One expansion rule for delta scripts, shared by the publisher's checks and
// the player's applier, so that what one side writes is exactly what the
// other side accepts.
#include "patch/delta_script.h"

#include <algorithm>
#include <cstddef>
#include <limits>

namespace velmora::package {

namespace {

// Old bytes are read in pieces of this size: large enough that positioned
// reads cost little per byte, small enough that a command of gigabytes
// needs no more memory than a short one.
constexpr std::uint64_t kReadPiece = std::uint64_t{1} << 22;

// Tests that the range starting at offset lies inside size bytes without ever forming offset +
// length, which could wrap. The first test keeps size - length from going below zero. With size
// 10, offset 8 and length 2 fit, because 8 <= 10 - 2, while offset 9 with the same length does
// not.
bool Fits(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return length <= size && offset <= size - length;
}

}  // namespace

std::optional<std::uint64_t> DeltaNewSize(const DeltaScript& script, std::uint64_t oldSize) {
  std::uint64_t written = 0;
  std::uint64_t added = 0;
  std::uint64_t literal = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (const DeltaCommand& command : script.commands) {
    // Refusing a length above kMax - written before it is added keeps the running sum from
    // wrapping.
    if (command.length == 0 || command.length > kMax - written) return std::nullopt;
    switch (command.op) {
      case DeltaOp::kCopy:
        if (!Fits(command.oldOffset, command.length, oldSize)) return std::nullopt;
        break;
      case DeltaOp::kAdd:
        // added is the position in the add stream after the commands before this one, so an ADD
        // has to fit both the old content and the add bytes still left.
        if (!Fits(command.oldOffset, command.length, oldSize) ||
            !Fits(added, command.length, script.addBytes.size())) {
          return std::nullopt;
        }
        added += command.length;
        break;
      case DeltaOp::kLiteral:
        if (!Fits(literal, command.length, script.literalBytes.size())) return std::nullopt;
        literal += command.length;
        break;
      default:
        return std::nullopt;
    }
    written += command.length;
  }
  // Bytes left over are an error too: with 5 add bytes and two ADD commands of length 2, added
  // ends at 4 and the script is refused. A script without commands or stream bytes passes and
  // gives 0.
  if (added != script.addBytes.size() || literal != script.literalBytes.size()) {
    return std::nullopt;
  }
  return written;
}

DeltaExpandResult ExpandDelta(const DeltaScript& script, std::uint64_t oldSize,
                              const DeltaOldReader& readOld, const DeltaNewWriter& writeNew) {
  // The loops below move add and literal without bounds tests of their own and rely on this check
  // having passed.
  if (!DeltaNewSize(script, oldSize)) return DeltaExpandResult::kInvalidScript;
  std::vector<unsigned char> piece;
  const unsigned char* add = script.addBytes.data();
  const unsigned char* literal = script.literalBytes.data();
  for (const DeltaCommand& command : script.commands) {
    if (command.op == DeltaOp::kLiteral) {
      if (!writeNew({literal, static_cast<std::size_t>(command.length)})) {
        return DeltaExpandResult::kWriteFailed;
      }
      literal += command.length;
      continue;
    }
    for (std::uint64_t done = 0; done < command.length;) {
      const auto count = static_cast<std::size_t>(std::min(kReadPiece, command.length - done));
      // A command of 9 MiB is handled as pieces of 4, 4 and 1 MiB; piece keeps its capacity
      // between them.
      piece.resize(count);
      if (!readOld(command.oldOffset + done, piece)) return DeltaExpandResult::kReadFailed;
      if (command.op == DeltaOp::kAdd) {
        // The sum is taken modulo 256: old byte 250 plus add byte 10 gives 4.
        for (std::size_t i = 0; i < count; ++i)
          piece[i] = static_cast<unsigned char>(piece[i] + add[i]);
        add += count;
      }
      if (!writeNew(piece)) return DeltaExpandResult::kWriteFailed;
      done += count;
    }
  }
  return DeltaExpandResult::kDone;
}

std::optional<std::vector<unsigned char>> ExpandDelta(std::span<const unsigned char> oldData,
                                                      const DeltaScript& script) {
  const std::optional<std::uint64_t> newSize = DeltaNewSize(script, oldData.size());
  if (!newSize) return std::nullopt;
  std::vector<unsigned char> newData;
  newData.reserve(static_cast<std::size_t>(*newSize));
  const auto readOld = [&](std::uint64_t offset, std::span<unsigned char> out) {
    std::copy_n(oldData.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
    return true;
  };
  const auto writeNew = [&](std::span<const unsigned char> bytes) {
    newData.insert(newData.end(), bytes.begin(), bytes.end());
    return true;
  };
  // The result needs no test: the script was checked above against the same old size, and both
  // callbacks return true.
  ExpandDelta(script, oldData.size(), readOld, writeNew);
  return newData;
}

}  // namespace velmora::package
