#include "patch/reference_frame.h"

#include <zstd.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>

#include "patch/format2/layout.h"

namespace velmora::package {

namespace {

constexpr std::uint32_t kFrameMagic = 0xFD2FB528;

// The window a frame's header asks for (RFC 8878, 3.1.1.1.2): the content
// size for a single-segment frame, else what its Window_Descriptor says.
std::uint64_t WindowOf(std::span<const unsigned char> bytes, std::uint64_t contentSize) {
  const unsigned char descriptor = bytes[4];
  if ((descriptor & 0x20) != 0) return contentSize;
  const unsigned char window = bytes[5];
  const std::uint64_t base = std::uint64_t{1} << (10 + (window >> 3));
  return base + base / 8 * (window & 7);
}

}  // namespace

bool ReferenceFrameFits(std::span<const unsigned char> bytes, std::uint64_t newLength) {
  // Magic and descriptor, and the window byte that may follow.
  if (bytes.size() < 6) return false;
  const std::uint32_t magic = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                              std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24;
  if (magic != kFrameMagic) return false;
  // The reserved bit must be 0, which the library checks too; refused here
  // so that no decoder has to.
  if ((bytes[4] & 0x08) != 0) return false;
  const unsigned long long contentSize = ZSTD_getFrameContentSize(bytes.data(), bytes.size());
  if (contentSize != newLength) return false;
  if (ZSTD_getDictID_fromFrame(bytes.data(), bytes.size()) != 0) return false;
  if (WindowOf(bytes, contentSize) > (std::uint64_t{1} << package2::kFrameWindowLog)) return false;
  // Walks the block headers: exactly one frame, ending where the bytes do.
  const std::size_t length = ZSTD_findFrameCompressedSize(bytes.data(), bytes.size());
  return !ZSTD_isError(length) && length == bytes.size();
}

void ReferenceFrameDecoder::Free::operator()(ZSTD_DCtx_s* context) const { ZSTD_freeDCtx(context); }

ReferenceFrameDecoder::ReferenceFrameDecoder() : m_context(ZSTD_createDCtx()) {
  if (!m_context) throw std::bad_alloc();
  ZSTD_DCtx_setParameter(m_context.get(), ZSTD_d_windowLogMax, package2::kFrameWindowLog);
}

ReferenceFrameDecoder::~ReferenceFrameDecoder() = default;

bool ReferenceFrameDecoder::Decode(std::span<const unsigned char> prefix,
                                   std::span<const unsigned char> bytes,
                                   std::span<unsigned char> out) {
  ZSTD_DCtx* context = m_context.get();
  ZSTD_DCtx_reset(context, ZSTD_reset_session_only);
  if (!prefix.empty() && ZSTD_isError(ZSTD_DCtx_refPrefix(context, prefix.data(), prefix.size()))) {
    return false;
  }
  // Decoded in one piece into out: the frame's matches into its own
  // output and into the prefix are read there, and no window is made.
  const std::size_t made =
      ZSTD_decompressDCtx(context, out.data(), out.size(), bytes.data(), bytes.size());
  return !ZSTD_isError(made) && made == out.size();
}

std::vector<unsigned char> MakeReferenceFrame(std::span<const unsigned char> prefix,
                                              std::span<const unsigned char> output, int level) {
  const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> owner(ZSTD_createCCtx(),
                                                                   ZSTD_freeCCtx);
  if (!owner) throw std::bad_alloc();
  ZSTD_CCtx* context = owner.get();
  int windowLog = 10;
  while (windowLog < package2::kFrameWindowLog &&
         (std::uint64_t{1} << windowLog) < prefix.size() + output.size()) {
    ++windowLog;
  }
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, windowLog);
  // The binary tree of the high levels reaches a few MiB back; matches
  // further into the prefix are found by the long-distance matcher.
  ZSTD_CCtx_setParameter(context, ZSTD_c_enableLongDistanceMatching, 1);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 0);
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 1);
  ZSTD_CCtx_setParameter(context, ZSTD_c_dictIDFlag, 0);
  if (!prefix.empty()) ZSTD_CCtx_refPrefix(context, prefix.data(), prefix.size());
  std::vector<unsigned char> frame(ZSTD_compressBound(output.size()));
  const std::size_t made =
      ZSTD_compress2(context, frame.data(), frame.size(), output.data(), output.size());
  if (ZSTD_isError(made)) {
    throw std::runtime_error(std::string("zstd compression failed: ") + ZSTD_getErrorName(made));
  }
  frame.resize(made);
  frame.shrink_to_fit();
  return frame;
}

}  // namespace velmora::package
