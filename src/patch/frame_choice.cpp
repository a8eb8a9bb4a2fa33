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

struct Piece {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  DeltaScript commands{};  // this piece's commands alone
  std::optional<DeltaPlacedFrame> frame;
};

// The commands of script cut at every multiple of piece bytes of output.
std::vector<Piece> CutIntoPieces(const DeltaScript& script, std::uint64_t newSize,
                                 std::uint64_t piece) {
  std::vector<Piece> pieces;
  for (std::uint64_t start = 0; start < newSize; start += piece) {
    pieces.push_back({start, std::min(piece, newSize - start), {}, std::nullopt});
  }
  std::uint64_t written = 0;
  std::size_t adds = 0;
  std::size_t literals = 0;
  for (const DeltaCommand& command : script.commands) {
    std::uint64_t done = 0;
    while (done < command.length) {
      Piece& into = pieces[static_cast<std::size_t>(written / piece)];
      const std::uint64_t take =
          std::min(command.length - done, into.start + into.length - written);
      DeltaCommand part = command;
      part.length = take;
      if (command.op != DeltaOp::kLiteral) part.oldOffset = command.oldOffset + done;
      into.commands.commands.push_back(part);
      const auto n = static_cast<std::ptrdiff_t>(take);
      if (command.op == DeltaOp::kAdd) {
        const auto from = script.addBytes.begin() + static_cast<std::ptrdiff_t>(adds);
        into.commands.addBytes.insert(into.commands.addBytes.end(), from, from + n);
        adds += static_cast<std::size_t>(take);
      } else if (command.op == DeltaOp::kLiteral) {
        const auto from = script.literalBytes.begin() + static_cast<std::ptrdiff_t>(literals);
        into.commands.literalBytes.insert(into.commands.literalBytes.end(), from, from + n);
        literals += static_cast<std::size_t>(take);
      }
      done += take;
      written += take;
    }
  }
  return pieces;
}

// The old range of at most prefix bytes that holds the most of what the
// piece's commands read; where they read nothing, the range at the piece's
// place in proportion.
std::pair<std::uint64_t, std::uint64_t> PrefixRange(const Piece& piece, std::uint64_t oldSize,
                                                    std::uint64_t newSize, std::uint64_t prefix) {
  const std::uint64_t length = std::min(prefix, oldSize);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;
  for (const DeltaCommand& command : piece.commands.commands) {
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

void Choose(Piece& piece, std::span<const unsigned char> oldContent,
            std::span<const unsigned char> newContent, const ReferenceFrameOptions& options) {
  const ByteVector blocks = DeltaBlockBytes(piece.commands, package2::kMaxBlockStream);
  const std::uint64_t firstCommandCost = CompressZstd(blocks, kFirstLevel, 1).size();
  if (firstCommandCost * kNearCopy < piece.length) return;
  const auto [start, length] =
      PrefixRange(piece, oldContent.size(), newContent.size(), options.prefix);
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

FramedScript WithReferenceFrames(std::span<const unsigned char> oldContent,
                                 std::span<const unsigned char> newContent,
                                 const DeltaScript& script, const ReferenceFrameOptions& options) {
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
  ForEachOnThreads(pieces.size(), threads,
                   [&](std::size_t i) { Choose(pieces[i], oldContent, newContent, bounded); });
  if (options.progress) options.progress(newContent.size(), newContent.size());

  if (std::none_of(pieces.begin(), pieces.end(), [](const Piece& piece) { return piece.frame; })) {
    return {script, {}};
  }
  FramedScript framed;
  DeltaScript& out = framed.script;
  for (Piece& piece : pieces) {
    if (piece.frame) {
      piece.frame->before = out.commands.size();
      framed.frames.push_back(std::move(*piece.frame));
      continue;
    }
    const DeltaScript& part = piece.commands;
    out.commands.insert(out.commands.end(), part.commands.begin(), part.commands.end());
    out.addBytes.insert(out.addBytes.end(), part.addBytes.begin(), part.addBytes.end());
    out.literalBytes.insert(out.literalBytes.end(), part.literalBytes.begin(),
                            part.literalBytes.end());
    piece = Piece{};
  }
  return framed;
}

}  // namespace velmora::package
