#include "patch/frame_choice.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include "patch/format2/layout.h"
#include "patch/parallel_items.h"
#include "patch/package2_writer.h"
#include "patch/reference_frame.h"

namespace velmora::package {

namespace {

// A piece compresses so well as commands (a copy nearly whole) that a
// frame could save a few bytes at most: not worth its compression.
constexpr std::uint64_t kNearCopy = 64;

// A fast level first, for both: a frame that is not even close there is
// not made at the high level, which costs some 50 times as long.
constexpr int kFirstLevel = 3;
constexpr std::uint64_t kCloseNumerator = 5;
constexpr std::uint64_t kCloseDenominator = 4;

// A piece of the new content, as a place in the script: its commands are
// cut out of it only while the piece is tried or written, so that the
// script never stands in memory a second time, in pieces.
struct Piece {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  std::size_t command = 0;   // the script's command the piece begins in
  std::uint64_t into = 0;    // bytes of that command before the piece
  std::size_t adds = 0;      // add bytes of the script before the piece
  std::size_t literals = 0;  // literal bytes before it
  std::optional<DeltaPlacedFrame> frame;
};

// The script cut at every multiple of piece bytes of output.
std::vector<Piece> CutIntoPieces(const DeltaScript& script, std::uint64_t newSize,
                                 std::uint64_t piece) {
  std::vector<Piece> pieces;
  std::uint64_t written = 0;  // before the command
  std::size_t adds = 0;
  std::size_t literals = 0;
  std::size_t k = 0;
  for (std::uint64_t start = 0; start < newSize; start += piece) {
    for (; k < script.commands.size() && written + script.commands[k].length <= start; ++k) {
      const DeltaCommand& command = script.commands[k];
      if (command.op == DeltaOp::kAdd) adds += static_cast<std::size_t>(command.length);
      if (command.op == DeltaOp::kLiteral) literals += static_cast<std::size_t>(command.length);
      written += command.length;
    }
    const std::uint64_t into = start - written;
    const bool add = k < script.commands.size() && script.commands[k].op == DeltaOp::kAdd;
    const bool literal = k < script.commands.size() && script.commands[k].op == DeltaOp::kLiteral;
    pieces.push_back({start, std::min(piece, newSize - start), k, into,
                      adds + (add ? static_cast<std::size_t>(into) : 0),
                      literals + (literal ? static_cast<std::size_t>(into) : 0), std::nullopt});
  }
  return pieces;
}

// Appends the piece's commands of script, and their bytes, to out.
void AppendPiece(const DeltaScript& script, const Piece& piece, DeltaScript& out) {
  std::uint64_t left = piece.length;
  std::uint64_t into = piece.into;
  std::size_t adds = piece.adds;
  std::size_t literals = piece.literals;
  for (std::size_t k = piece.command; left > 0 && k < script.commands.size(); ++k, into = 0) {
    const DeltaCommand& command = script.commands[k];
    DeltaCommand part = command;
    part.length = std::min(command.length - into, left);
    if (command.op != DeltaOp::kLiteral) part.oldOffset = command.oldOffset + into;
    out.commands.push_back(part);
    const auto n = static_cast<std::ptrdiff_t>(part.length);
    if (command.op == DeltaOp::kAdd) {
      const auto from = script.addBytes.begin() + static_cast<std::ptrdiff_t>(adds);
      out.addBytes.insert(out.addBytes.end(), from, from + n);
      adds += static_cast<std::size_t>(part.length);
    } else if (command.op == DeltaOp::kLiteral) {
      const auto from = script.literalBytes.begin() + static_cast<std::ptrdiff_t>(literals);
      out.literalBytes.insert(out.literalBytes.end(), from, from + n);
      literals += static_cast<std::size_t>(part.length);
    }
    left -= part.length;
  }
}

// The old range of at most prefix bytes that holds the most of what the
// piece's commands read; where they read nothing, the range at the piece's
// place in proportion.
std::pair<std::uint64_t, std::uint64_t> PrefixRange(const Piece& piece, const DeltaScript& commands,
                                                    std::uint64_t oldSize, std::uint64_t newSize,
                                                    std::uint64_t prefix) {
  const std::uint64_t length = std::min(prefix, oldSize);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;
  for (const DeltaCommand& command : commands.commands) {
    if (command.op != DeltaOp::kLiteral) reads.emplace_back(command.oldOffset, command.length);
  }
  if (reads.empty()) {
    const auto middle =
        static_cast<std::uint64_t>(static_cast<double>(piece.start + piece.length / 2) /
                                   static_cast<double>(newSize) * static_cast<double>(oldSize));
    const std::uint64_t start = middle > length / 2 ? middle - length / 2 : 0;
    return {std::min(start, oldSize - length), length};
  }
  std::sort(reads.begin(), reads.end());
  std::uint64_t best = 0;
  std::uint64_t bestStart = 0;
  std::uint64_t inside = 0;
  std::size_t end = 0;
  // Each read's start is tried as the range's start (moved back where the
  // range would leave the old content); the bytes of the reads that begin
  // within the range count.
  for (std::size_t first = 0; first < reads.size(); ++first) {
    const std::uint64_t start = std::min(reads[first].first, oldSize - length);
    while (end < reads.size() && reads[end].first < start + length) inside += reads[end++].second;
    if (inside > best) {
      best = inside;
      bestStart = start;
    }
    inside -= reads[first].second;
  }
  return {bestStart, length};
}

void Choose(Piece& piece, const DeltaScript& script, std::span<const unsigned char> oldContent,
            std::span<const unsigned char> newContent, const ReferenceFrameOptions& options) {
  DeltaScript commands;
  AppendPiece(script, piece, commands);
  const ByteVector blocks = DeltaBlockBytes(commands, package2::kMaxBlockStream);
  const std::uint64_t firstCommandCost = CompressZstd(blocks, kFirstLevel, 1).size();
  if (firstCommandCost * kNearCopy < piece.length) return;
  const auto [start, length] =
      PrefixRange(piece, commands, oldContent.size(), newContent.size(), options.prefix);
  const std::span<const unsigned char> prefix =
      oldContent.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(length));
  const std::span<const unsigned char> output = newContent.subspan(
      static_cast<std::size_t>(piece.start), static_cast<std::size_t>(piece.length));
  if (options.level > kFirstLevel &&
      MakeReferenceFrame(prefix, output, kFirstLevel).size() * kCloseDenominator >
          firstCommandCost * kCloseNumerator) {
    return;
  }
  const std::uint64_t commandCost = CompressZstd(blocks, options.level, 1).size();
  DeltaPlacedFrame placed;
  placed.frame.oldOffset = start;
  placed.frame.oldLength = static_cast<std::uint32_t>(length);
  placed.frame.newLength = static_cast<std::uint32_t>(piece.length);
  placed.bytes = MakeReferenceFrame(prefix, output, options.level);
  // Both costs with their block's fixed fields.
  if (placed.bytes.size() > piece.length || placed.bytes.size() + package2::kFrameBlockHeaderSize >=
                                                commandCost + package2::kBlockHeaderSize) {
    return;
  }
  piece.frame = std::move(placed);
}

}  // namespace

std::optional<FramedScript> WithReferenceFrames(std::span<const unsigned char> oldContent,
                                                std::span<const unsigned char> newContent,
                                                const DeltaScript& script,
                                                const ReferenceFrameOptions& options) {
  const std::uint64_t pieceSize =
      std::clamp<std::uint64_t>(options.piece, 1, package2::kMaxFrameOutput);
  ReferenceFrameOptions bounded = options;
  bounded.prefix = std::min<std::uint32_t>(options.prefix, package2::kMaxFramePrefix);
  std::vector<Piece> pieces = CutIntoPieces(script, newContent.size(), pieceSize);

  unsigned threads =
      options.threads == 0 ? std::max(1u, std::thread::hardware_concurrency()) : options.threads;
  if (options.memory != 0) {
    threads = static_cast<unsigned>(
        std::clamp<std::uint64_t>(options.memory / kFrameWorkerMemory, 1, threads));
  }
  if (options.progress) options.progress(0, newContent.size());
  ForEachOnThreads(pieces.size(), threads, [&](std::size_t i) {
    Choose(pieces[i], script, oldContent, newContent, bounded);
  });
  if (options.progress) options.progress(newContent.size(), newContent.size());

  if (std::none_of(pieces.begin(), pieces.end(), [](const Piece& piece) { return piece.frame; })) {
    return std::nullopt;
  }
  // Reserved whole: the commands the frames leave, and their bytes.
  FramedScript framed;
  DeltaScript& out = framed.script;
  {
    std::size_t commands = 0, adds = 0, literals = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (pieces[i].frame) continue;
      const bool last = i + 1 == pieces.size();
      commands += (last ? script.commands.size() : pieces[i + 1].command + 1) - pieces[i].command;
      adds += (last ? script.addBytes.size() : pieces[i + 1].adds) - pieces[i].adds;
      literals += (last ? script.literalBytes.size() : pieces[i + 1].literals) - pieces[i].literals;
    }
    out.commands.reserve(commands);
    out.addBytes.reserve(adds);
    out.literalBytes.reserve(literals);
  }
  for (Piece& piece : pieces) {
    if (piece.frame) {
      piece.frame->before = out.commands.size();
      framed.frames.push_back(std::move(*piece.frame));
      continue;
    }
    AppendPiece(script, piece, out);
  }
  return framed;
}

}  // namespace velmora::package
