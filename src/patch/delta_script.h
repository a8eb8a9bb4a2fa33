// A file's new content as commands against its old content: what the
// publisher's matcher produces and a format-2 DLTA section stores (byte
// layout in docs/format-2.md). Offsets here are absolute; the section's
// encoding turns them into the relative seeks that compress well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "patch/reference_frame.h"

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

// newLength bytes of output as one zstd frame decoded with the old bytes
// [oldOffset, oldOffset + oldLength) as its prefix: a reference frame.
struct DeltaFrame {
  std::uint64_t oldOffset = 0;
  std::uint32_t oldLength = 0;
  std::uint32_t newLength = 0;
};

// A reference frame in a script, with its zstd bytes: it writes its output
// before the command numbered before (after the last when that is the
// number of commands), and leaves the old position as it was.
struct DeltaPlacedFrame {
  std::size_t before = 0;
  DeltaFrame frame;
  std::vector<unsigned char> bytes;
};

struct DeltaScript {
  std::vector<DeltaCommand> commands;
  std::vector<unsigned char> addBytes;
  std::vector<unsigned char> literalBytes;
};

// A script's reference frames, in the order of output (ascending before).
using DeltaFrames = std::vector<DeltaPlacedFrame>;

// A script and the frames that take the place of some of its output.
struct FramedScript {
  DeltaScript script;
  DeltaFrames frames;
};

// The range rule of the language, in one place: each command in turn has
// a length above 0, keeps within [0, oldSize] of the old content (also when
// its offset wrapped around below 0) and within newSize bytes of output,
// and an add or literal run within the bytes of its stream. Every reader
// of commands (the package reader's check, the interpreter, the writer's
// own check) holds them to it.
class DeltaRangeCheck {
 public:
  DeltaRangeCheck(std::uint64_t oldSize, std::uint64_t newSize, std::uint64_t addBytes,
                  std::uint64_t literalBytes)
      : m_oldSize(oldSize),
        m_newSize(newSize),
        m_addLimit(addBytes),
        m_literalLimit(literalBytes) {}
  // Accounts command; false when it breaks the rule (or has an unknown
  // kind), and then nothing is accounted.
  bool Take(const DeltaCommand& command);
  // The same for a reference frame: its prefix within the old content,
  // its output (above 0) within the new size, its bounds of the format.
  bool TakeFrame(const DeltaFrame& frame);
  // Bytes of output, add and literal stream the commands so far use.
  std::uint64_t Written() const { return m_written; }
  std::uint64_t Added() const { return m_added; }
  std::uint64_t Literal() const { return m_literal; }
  // More stream bytes for the commands to come (a package gives them block
  // by block); false when the total would pass 2^64.
  bool AllowStreams(std::uint64_t addBytes, std::uint64_t literalBytes);

 private:
  std::uint64_t m_oldSize;
  std::uint64_t m_newSize;
  std::uint64_t m_addLimit;
  std::uint64_t m_literalLimit;
  std::uint64_t m_written = 0;
  std::uint64_t m_added = 0;
  std::uint64_t m_literal = 0;
};

// The old content as the interpreter reads it: Read fills out with the
// bytes from offset on (within the old size), or says they cannot be had.
class DeltaOldContent {
 public:
  virtual ~DeltaOldContent() = default;
  // A view of the length bytes at offset, valid until the next call; empty
  // when they cannot be read.
  virtual std::span<const unsigned char> View(std::uint64_t offset, std::size_t length) = 0;
  // The largest length View serves in one piece.
  virtual std::size_t Piece() const = 0;
  // All of the old content when it lies in memory (mapped, say), so that a
  // reference frame's prefix is read where it lies, from any thread; empty
  // when it is only served through View.
  virtual std::span<const unsigned char> Whole() const { return {}; }
};

// The old content in memory.
class DeltaOldBytes final : public DeltaOldContent {
 public:
  explicit DeltaOldBytes(std::span<const unsigned char> bytes) : m_bytes(bytes) {}
  std::span<const unsigned char> View(std::uint64_t offset, std::size_t length) override {
    return m_bytes.subspan(static_cast<std::size_t>(offset), length);
  }
  std::size_t Piece() const override { return std::size_t{1} << 22; }
  std::span<const unsigned char> Whole() const override { return m_bytes; }

 private:
  std::span<const unsigned char> m_bytes;
};

// An old file read in large windows through readAt (positioned reads that
// return how many bytes they got), so that a delta of millions of short
// copies makes a read per window rather than one per command: near copies
// are served from the window in memory, and the reads grow as the commands
// go on through the file.
class DeltaOldWindow final : public DeltaOldContent {
 public:
  using ReadAt = std::function<std::size_t(std::uint64_t offset, void* buffer, std::size_t n)>;
  DeltaOldWindow(ReadAt readAt, std::uint64_t size, std::size_t window = kWindow);
  std::span<const unsigned char> View(std::uint64_t offset, std::size_t length) override;
  std::size_t Piece() const override { return m_capacity; }

  static constexpr std::size_t kWindow = std::size_t{8} << 20;
  static constexpr std::size_t kFirstRead = std::size_t{64} << 10;

 private:
  ReadAt m_readAt;
  std::uint64_t m_size;
  std::size_t m_capacity;
  std::vector<unsigned char> m_window;
  std::uint64_t m_start = 0;  // old offset of m_window[0]
  std::size_t m_filled = 0;
  std::size_t m_ahead = kFirstRead;  // how far the next read reaches
};

// Where the new content goes, front to back; false when it cannot.
using DeltaSink = std::function<bool(std::span<const unsigned char> bytes)>;
// The next n literal bytes into out; false when they cannot be had.
using DeltaLiteralSource = std::function<bool(unsigned char* out, std::size_t n)>;

enum class DeltaExpandResult { kDone, kInvalidScript, kReadFailed, kWriteFailed, kLiteralFailed };

// The one interpreter of the language: the applier, the writer's own check
// and the expansion below all run their commands through it. Each command
// is held to the range rule first, then its bytes go to the sink in pieces
// of at most a few MiB. With frameThreads above 1, consecutive reference
// frames are decoded on threads of their own, as many at once as that and
// kFramesInFlight allow, and their outputs go to the sink in their order
// before the next command's.
class DeltaInterpreter {
 public:
  DeltaInterpreter(DeltaOldContent& old, const DeltaSink& sink, std::uint64_t oldSize,
                   std::uint64_t newSize, unsigned frameThreads = 1);
  ~DeltaInterpreter();
  DeltaInterpreter(const DeltaInterpreter&) = delete;
  DeltaInterpreter& operator=(const DeltaInterpreter&) = delete;

  // The bytes the frames being decoded may hold at once (their zstd bytes,
  // outputs and prefixes read out of the old content, and the outputs kept
  // for the next ones): what one frame holds at most, so that decoding
  // several costs no more memory than the largest one alone. One frame is
  // always let through.
  static constexpr std::size_t kFramesInFlight = std::size_t{48} << 20;
  // The streams of the commands to come (a package's next block): add
  // bytes in memory, literalBytes literal bytes from literal.
  void Streams(std::span<const unsigned char> addBytes, std::uint64_t literalBytes,
               const DeltaLiteralSource& literal);
  DeltaExpandResult Run(const DeltaCommand& command);
  // A reference frame whose zstd bytes are frame; kInvalidScript when it
  // breaks the range rule, or does not decode to exactly its new length
  // with its prefix.
  DeltaExpandResult RunFrame(const DeltaFrame& frame, std::span<const unsigned char> bytes);
  // The same for bytes the interpreter may keep (then leaving them empty):
  // with frameThreads above 1, decoded on a thread while the caller reads
  // on.
  // The range rule, the frame's header and its prefix are checked here;
  // that it decodes, before its first byte goes to the sink, and a frame
  // that does not is reported by the call that would have sunk it (the
  // next Run or Finish, or a RunFrame that waits for room).
  DeltaExpandResult RunFrame(const DeltaFrame& frame, std::vector<unsigned char>&& bytes);
  // Waits for the frames being decoded and sinks their outputs in order.
  DeltaExpandResult Finish();
  // True when the commands so far wrote exactly the new size (the frames
  // still being decoded counted).
  bool Complete() const { return m_check.Written() == m_newSize; }
  const DeltaRangeCheck& Check() const { return m_check; }

 private:
  DeltaOldContent& m_old;
  const DeltaSink& m_sink;
  std::uint64_t m_newSize;
  DeltaRangeCheck m_check;
  std::span<const unsigned char> m_add;  // this block's add bytes not used yet
  DeltaLiteralSource m_literal;
  std::vector<unsigned char> m_piece;
  // A reference frame's prefix and output, made when the first comes.
  std::vector<unsigned char> m_prefix;
  std::vector<unsigned char> m_output;
  std::unique_ptr<ReferenceFrameDecoder> m_decoder;
  // Frames being decoded on threads, oldest first, and their bytes.
  struct PendingFrame;
  unsigned m_frameThreads;
  std::deque<std::unique_ptr<PendingFrame>> m_pending;
  std::size_t m_pendingBytes = 0;
  std::vector<std::unique_ptr<ReferenceFrameDecoder>> m_spareDecoders;
  // Outputs of frames sunk, for the next ones; counted in the bound.
  std::vector<std::vector<unsigned char>> m_spareOutputs;
  std::size_t m_spareHeld = 0;

  DeltaExpandResult Checked(const DeltaFrame& frame, std::span<const unsigned char> bytes);
  // The frame's prefix: in place when the old content lies in memory, else
  // copied into copy; failed is set when it cannot be read.
  std::span<const unsigned char> Prefix(const DeltaFrame& frame, std::vector<unsigned char>& copy,
                                        bool& failed);
  DeltaExpandResult SinkOldest();
};

// The length of the new content that script writes against an old content
// of oldSize bytes; nullopt when a command has length 0 or an unknown kind,
// reads outside [0, oldSize], or the commands do not use exactly the add and
// literal bytes the script carries, or a frame is out of its bounds or of
// order, or its bytes are not one frame of its new length (whether it
// decodes is only seen when it runs). Nothing else about a script of
// commands alone can be wrong, so its expansion, once it passes this check,
// never stops for the script.
std::optional<std::uint64_t> DeltaNewSize(const DeltaScript& script, std::uint64_t oldSize,
                                          std::span<const DeltaPlacedFrame> frames = {});

// Fills out (whose size is the length asked for) with the old content's
// bytes from offset on; false when they cannot be read.
using DeltaOldReader = std::function<bool(std::uint64_t offset, std::span<unsigned char> out)>;
// Appends bytes to the new content; false when they cannot be written.
using DeltaNewWriter = DeltaSink;

// Writes the new content that script describes through the interpreter,
// front to back, reading the old content only through readOld. An invalid
// script (see DeltaNewSize) is refused before anything is read or written;
// a failed read or write stops at once.
DeltaExpandResult ExpandDelta(const DeltaScript& script, std::uint64_t oldSize,
                              const DeltaOldReader& readOld, const DeltaNewWriter& writeNew);

// The same for an old content in memory, into sink; frames (checked as
// DeltaNewSize does) write their output among the commands.
DeltaExpandResult ExpandDelta(const DeltaScript& script, std::span<const unsigned char> oldData,
                              const DeltaSink& sink, std::span<const DeltaPlacedFrame> frames = {});

// The same for an old content in memory: the new content, or nullopt for an
// invalid script.
std::optional<std::vector<unsigned char>> ExpandDelta(std::span<const unsigned char> oldData,
                                                      const DeltaScript& script);

}  // namespace velmora::package
