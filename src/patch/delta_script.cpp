// One interpreter for delta commands, shared by the publisher's checks, the
// player's applier and the tests, so that what one side writes is exactly
// what the other side accepts.
#include "patch/delta_script.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "patch/format2/layout.h"

namespace velmora::package {

namespace {

// Output is handed to the sink in pieces of at most this size, so that a
// command of gigabytes needs no more memory than a short one.
constexpr std::size_t kOutputPiece = std::size_t{1} << 22;

// Tests that the range starting at offset lies inside size bytes without ever forming offset +
// length, which could wrap. The first test keeps size - length from going below zero. With size
// 10, offset 8 and length 2 fit, because 8 <= 10 - 2, while offset 9 with the same length does
// not.
bool Fits(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return length <= size && offset <= size - length;
}

// The one walk of a script and its frames in the order of output: each
// frame before the command it is placed before. Stops at the first step
// that returns false; false then, and for a frame placed out of order or
// after the end.
template <typename OnFrame, typename OnCommand>
bool InOutputOrder(const DeltaScript& script, std::span<const DeltaPlacedFrame> frames,
                   OnFrame onFrame, OnCommand onCommand) {
  std::size_t next = 0;
  for (std::size_t i = 0; i <= script.commands.size(); ++i) {
    for (; next < frames.size() && frames[next].before == i; ++next) {
      if (!onFrame(frames[next])) return false;
    }
    if (i < script.commands.size() && !onCommand(script.commands[i])) return false;
  }
  return next == frames.size();
}

// An old content read through a caller's function into a buffer of ours.
class DeltaOldCallback final : public DeltaOldContent {
 public:
  explicit DeltaOldCallback(const DeltaOldReader& read) : m_read(read) {}
  std::span<const unsigned char> View(std::uint64_t offset, std::size_t length) override {
    m_buffer.resize(length);
    if (!m_read(offset, m_buffer)) return {};
    return m_buffer;
  }
  std::size_t Piece() const override { return kOutputPiece; }

 private:
  const DeltaOldReader& m_read;
  std::vector<unsigned char> m_buffer;
};

}  // namespace

bool DeltaRangeCheck::Take(const DeltaCommand& command) {
  const std::uint64_t length = command.length;
  if (length == 0 || length > m_newSize - m_written) return false;
  switch (command.op) {
    case DeltaOp::kCopy:
      if (!Fits(command.oldOffset, length, m_oldSize)) return false;
      break;
    case DeltaOp::kAdd:
      if (!Fits(command.oldOffset, length, m_oldSize) || !Fits(m_added, length, m_addLimit)) {
        return false;
      }
      m_added += length;
      break;
    case DeltaOp::kLiteral:
      if (!Fits(m_literal, length, m_literalLimit)) return false;
      m_literal += length;
      break;
    default:
      return false;
  }
  m_written += length;
  return true;
}

bool DeltaRangeCheck::TakeFrame(const DeltaFrame& frame) {
  if (frame.newLength == 0 || frame.newLength > package2::kMaxFrameOutput ||
      frame.oldLength > package2::kMaxFramePrefix || frame.newLength > m_newSize - m_written ||
      !Fits(frame.oldOffset, frame.oldLength, m_oldSize)) {
    return false;
  }
  m_written += frame.newLength;
  return true;
}

bool DeltaRangeCheck::AllowStreams(std::uint64_t addBytes, std::uint64_t literalBytes) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (addBytes > kMax - m_addLimit || literalBytes > kMax - m_literalLimit) return false;
  m_addLimit += addBytes;
  m_literalLimit += literalBytes;
  return true;
}

DeltaOldWindow::DeltaOldWindow(ReadAt readAt, std::uint64_t size, std::size_t window)
    : m_readAt(std::move(readAt)),
      m_size(size),
      m_capacity(static_cast<std::size_t>(
          std::min<std::uint64_t>(window, std::max<std::uint64_t>(size, 1)))) {}

std::span<const unsigned char> DeltaOldWindow::View(std::uint64_t offset, std::size_t length) {
  if (length > m_capacity || !Fits(offset, length, m_size)) return {};
  const std::uint64_t end = m_start + m_filled;
  if (offset < m_start || offset > end || length > end - offset) {
    // Commands mostly move forward through the old file in small steps: a
    // read that goes on where the last one ended reads ahead twice as far,
    // up to the whole window, and a jump elsewhere starts small again, so
    // that scattered commands do not each read a window they do not use.
    const bool onward = offset >= end && offset - end <= m_ahead;
    m_ahead = onward ? std::min(m_capacity, 2 * m_ahead) : kFirstRead;
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(std::max(length, m_ahead), m_size - offset));
    m_window.resize(m_capacity);
    m_start = offset;
    m_filled = 0;
    while (m_filled < want) {
      const std::size_t got =
          m_readAt(offset + m_filled, m_window.data() + m_filled, want - m_filled);
      if (got == 0) break;
      m_filled += got;
    }
    if (m_filled < length) return {};
  }
  return std::span<const unsigned char>(m_window).subspan(
      static_cast<std::size_t>(offset - m_start), length);
}

// A frame on its way through a thread of its own: the worker writes only
// into output and decoded, which the interpreter reads once it has joined;
// every buffer is made by the interpreter's thread.
struct DeltaInterpreter::PendingFrame {
  std::vector<unsigned char> bytes;
  std::vector<unsigned char> prefixCopy;
  std::span<const unsigned char> prefix;
  std::vector<unsigned char> output;
  std::size_t held = 0;
  std::unique_ptr<ReferenceFrameDecoder> decoder;
  bool decoded = false;
  // Last, so that it is joined before anything it uses goes.
  std::jthread thread;

  void Decode() { decoded = decoder->Decode(prefix, bytes, output); }
};

DeltaInterpreter::DeltaInterpreter(DeltaOldContent& old, const DeltaSink& sink,
                                   std::uint64_t oldSize, std::uint64_t newSize,
                                   unsigned frameThreads)
    : m_old(old),
      m_sink(sink),
      m_newSize(newSize),
      m_check(oldSize, newSize, 0, 0),
      m_frameThreads(std::max(frameThreads, 1u)) {}

DeltaInterpreter::~DeltaInterpreter() = default;

void DeltaInterpreter::Streams(std::span<const unsigned char> addBytes, std::uint64_t literalBytes,
                               const DeltaLiteralSource& literal) {
  // What the streams before left unused stays accounted against them; the
  // range rule then refuses a command that would reach into it.
  m_check.AllowStreams(addBytes.size(), literalBytes);
  m_add = addBytes;
  m_literal = literal;
}

DeltaExpandResult DeltaInterpreter::Run(const DeltaCommand& command) {
  if (const DeltaExpandResult result = Finish(); result != DeltaExpandResult::kDone) return result;
  if (!m_check.Take(command)) return DeltaExpandResult::kInvalidScript;
  const std::size_t piece = std::min(kOutputPiece, m_old.Piece());
  for (std::uint64_t done = 0; done < command.length;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, command.length - done));
    std::span<const unsigned char> out;
    if (command.op == DeltaOp::kLiteral) {
      m_piece.resize(n);
      if (!m_literal || !m_literal(m_piece.data(), n)) return DeltaExpandResult::kLiteralFailed;
      out = m_piece;
    } else {
      out = m_old.View(command.oldOffset + done, n);
      if (out.size() != n) return DeltaExpandResult::kReadFailed;
      if (command.op == DeltaOp::kAdd) {
        m_piece.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
          m_piece[i] = static_cast<unsigned char>(out[i] + m_add[i]);
        }
        m_add = m_add.subspan(n);
        out = m_piece;
      }
    }
    if (!m_sink(out)) return DeltaExpandResult::kWriteFailed;
    done += n;
  }
  return DeltaExpandResult::kDone;
}

DeltaExpandResult DeltaInterpreter::Checked(const DeltaFrame& frame,
                                            std::span<const unsigned char> bytes) {
  if (!m_check.TakeFrame(frame) || bytes.empty() || bytes.size() > frame.newLength ||
      !ReferenceFrameFits(bytes, frame.newLength)) {
    return DeltaExpandResult::kInvalidScript;
  }
  return DeltaExpandResult::kDone;
}

std::span<const unsigned char> DeltaInterpreter::Prefix(const DeltaFrame& frame,
                                                        std::vector<unsigned char>& copy,
                                                        bool& failed) {
  failed = false;
  const std::span<const unsigned char> whole = m_old.Whole();
  // The range rule has put the prefix within the old size.
  if (!whole.empty() || frame.oldLength == 0) {
    return whole.subspan(static_cast<std::size_t>(frame.oldOffset), frame.oldLength);
  }
  // Else gathered in the pieces the old content serves.
  copy.resize(frame.oldLength);
  for (std::size_t done = 0; done < copy.size();) {
    const std::size_t n = std::min(m_old.Piece(), copy.size() - done);
    const std::span<const unsigned char> in = m_old.View(frame.oldOffset + done, n);
    if (in.size() != n) {
      failed = true;
      return {};
    }
    std::copy(in.begin(), in.end(), copy.begin() + static_cast<std::ptrdiff_t>(done));
    done += n;
  }
  return copy;
}

DeltaExpandResult DeltaInterpreter::RunFrame(const DeltaFrame& frame,
                                             std::span<const unsigned char> bytes) {
  if (const DeltaExpandResult result = Finish(); result != DeltaExpandResult::kDone) return result;
  if (const DeltaExpandResult result = Checked(frame, bytes); result != DeltaExpandResult::kDone) {
    return result;
  }
  bool failed = false;
  const std::span<const unsigned char> prefix = Prefix(frame, m_prefix, failed);
  if (failed) return DeltaExpandResult::kReadFailed;
  if (!m_decoder) m_decoder = std::make_unique<ReferenceFrameDecoder>();
  m_output.resize(frame.newLength);
  if (!m_decoder->Decode(prefix, bytes, m_output)) return DeltaExpandResult::kInvalidScript;
  if (!m_sink(m_output)) return DeltaExpandResult::kWriteFailed;
  return DeltaExpandResult::kDone;
}

DeltaExpandResult DeltaInterpreter::RunFrame(const DeltaFrame& frame,
                                             std::vector<unsigned char>&& bytes) {
  if (m_frameThreads <= 1) return RunFrame(frame, std::span<const unsigned char>(bytes));
  if (const DeltaExpandResult result = Checked(frame, bytes); result != DeltaExpandResult::kDone) {
    return result;
  }
  // An output of a frame sunk before is used again: made once by this
  // thread, not by a worker whose heap would keep it.
  std::vector<unsigned char> output;
  if (!m_spareOutputs.empty()) {
    output = std::move(m_spareOutputs.back());
    m_spareOutputs.pop_back();
    m_spareHeld -= output.capacity();
  }
  const bool copied = m_old.Whole().empty() && frame.oldLength != 0;
  const std::size_t held = bytes.size() +
                           std::max<std::size_t>(frame.newLength, output.capacity()) +
                           (copied ? frame.oldLength : 0);
  // Room first: the oldest frames go out, and the outputs kept for reuse,
  // until this one fits beside the rest, on threads and in memory.
  const auto crowded = [&] { return m_pendingBytes + m_spareHeld + held > kFramesInFlight; };
  const auto dropSpares = [&] {
    m_spareOutputs.clear();
    m_spareHeld = 0;
  };
  while (!m_pending.empty() && (m_pending.size() >= m_frameThreads || crowded())) {
    if (const DeltaExpandResult result = SinkOldest(); result != DeltaExpandResult::kDone) {
      return result;
    }
    if (crowded()) dropSpares();
  }
  if (crowded()) dropSpares();
  auto pending = std::make_unique<PendingFrame>();
  pending->bytes = std::move(bytes);
  bool failed = false;
  pending->prefix = Prefix(frame, pending->prefixCopy, failed);
  if (failed) return DeltaExpandResult::kReadFailed;
  pending->output = std::move(output);
  pending->output.resize(frame.newLength);
  pending->held = held;
  if (!m_spareDecoders.empty()) {
    pending->decoder = std::move(m_spareDecoders.back());
    m_spareDecoders.pop_back();
  } else {
    pending->decoder = std::make_unique<ReferenceFrameDecoder>();
  }
  PendingFrame& job = *pending;
  try {
    job.thread = std::jthread([&job] { job.Decode(); });
  } catch (const std::system_error&) {
    // No thread to be had: decoded here, and sunk in its turn.
    job.Decode();
  }
  m_pendingBytes += job.held;
  m_pending.push_back(std::move(pending));
  return DeltaExpandResult::kDone;
}

DeltaExpandResult DeltaInterpreter::SinkOldest() {
  const std::unique_ptr<PendingFrame> oldest = std::move(m_pending.front());
  m_pending.pop_front();
  if (oldest->thread.joinable()) oldest->thread.join();
  m_pendingBytes -= oldest->held;
  m_spareDecoders.push_back(std::move(oldest->decoder));
  if (!oldest->decoded) return DeltaExpandResult::kInvalidScript;
  if (!m_sink(oldest->output)) return DeltaExpandResult::kWriteFailed;
  m_spareHeld += oldest->output.capacity();
  m_spareOutputs.push_back(std::move(oldest->output));
  return DeltaExpandResult::kDone;
}

DeltaExpandResult DeltaInterpreter::Finish() {
  while (!m_pending.empty()) {
    if (const DeltaExpandResult result = SinkOldest(); result != DeltaExpandResult::kDone) {
      return result;
    }
  }
  return DeltaExpandResult::kDone;
}

std::optional<std::uint64_t> DeltaNewSize(const DeltaScript& script, std::uint64_t oldSize,
                                          std::span<const DeltaPlacedFrame> frames) {
  DeltaRangeCheck check(oldSize, std::numeric_limits<std::uint64_t>::max(), script.addBytes.size(),
                        script.literalBytes.size());
  const bool inRange = InOutputOrder(
      script, frames,
      [&](const DeltaPlacedFrame& placed) {
        return check.TakeFrame(placed.frame) && !placed.bytes.empty() &&
               placed.bytes.size() <= placed.frame.newLength &&
               ReferenceFrameFits(placed.bytes, placed.frame.newLength);
      },
      [&](const DeltaCommand& command) { return check.Take(command); });
  if (!inRange) return std::nullopt;
  if (check.Added() != script.addBytes.size() || check.Literal() != script.literalBytes.size()) {
    return std::nullopt;
  }
  return check.Written();
}

namespace {

DeltaExpandResult Interpret(const DeltaScript& script, std::uint64_t oldSize, DeltaOldContent& old,
                            const DeltaSink& sink, std::span<const DeltaPlacedFrame> frames = {}) {
  const std::optional<std::uint64_t> newSize = DeltaNewSize(script, oldSize, frames);
  if (!newSize) return DeltaExpandResult::kInvalidScript;
  DeltaInterpreter interpreter(old, sink, oldSize, *newSize);
  std::span<const unsigned char> literal(script.literalBytes);
  interpreter.Streams(script.addBytes, literal.size(), [&](unsigned char* out, std::size_t n) {
    std::copy_n(literal.begin(), n, out);
    literal = literal.subspan(n);
    return true;
  });
  DeltaExpandResult result = DeltaExpandResult::kDone;
  InOutputOrder(
      script, frames,
      [&](const DeltaPlacedFrame& placed) {
        result = interpreter.RunFrame(placed.frame, placed.bytes);
        return result == DeltaExpandResult::kDone;
      },
      [&](const DeltaCommand& command) {
        result = interpreter.Run(command);
        return result == DeltaExpandResult::kDone;
      });
  return result;
}

}  // namespace

DeltaExpandResult ExpandDelta(const DeltaScript& script, std::uint64_t oldSize,
                              const DeltaOldReader& readOld, const DeltaNewWriter& writeNew) {
  DeltaOldCallback old(readOld);
  return Interpret(script, oldSize, old, writeNew);
}

DeltaExpandResult ExpandDelta(const DeltaScript& script, std::span<const unsigned char> oldData,
                              const DeltaSink& sink, std::span<const DeltaPlacedFrame> frames) {
  DeltaOldBytes old(oldData);
  return Interpret(script, oldData.size(), old, sink, frames);
}

std::optional<std::vector<unsigned char>> ExpandDelta(std::span<const unsigned char> oldData,
                                                      const DeltaScript& script) {
  const std::optional<std::uint64_t> newSize = DeltaNewSize(script, oldData.size());
  if (!newSize) return std::nullopt;
  std::vector<unsigned char> newData;
  newData.reserve(static_cast<std::size_t>(*newSize));
  ExpandDelta(script, oldData, [&](std::span<const unsigned char> bytes) {
    newData.insert(newData.end(), bytes.begin(), bytes.end());
    return true;
  });
  return newData;
}

}  // namespace velmora::package
