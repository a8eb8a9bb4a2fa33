/*
 * Packs one block into a self-contained zstd frame, and unpacks such a frame while checking it
 * against the length and hash the caller expects. Each call makes its own zstd context, so nothing
 * carries over from one piece to the next. Failures in compressing are thrown, while a piece that
 * does not match comes back as a text.
 */
#include "patch/store_pack.h"

#include <zstd.h>

#include <memory>
#include <stdexcept>

namespace velmora {

std::vector<std::uint8_t> CompressPiece(std::span<const std::uint8_t> block, int level) {
  const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(),
                                                                     ZSTD_freeCCtx);
  if (!context) throw std::bad_alloc();
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog, kPieceWindowLog);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, 1);
  // ZSTD_compressBound gives the worst case, so even a block that does not shrink fits; the resize
  // below cuts the buffer to the bytes written.
  std::vector<std::uint8_t> out(ZSTD_compressBound(block.size()));
  const std::size_t written =
      ZSTD_compress2(context.get(), out.data(), out.size(), block.data(), block.size());
  if (ZSTD_isError(written)) {
    throw std::runtime_error(std::string("zstd compression failed: ") + ZSTD_getErrorName(written));
  }
  out.resize(written);
  return out;
}

std::optional<std::string> DecodePiece(std::span<const std::uint8_t> piece,
                                       std::uint32_t blockLength, const ContentHashValue& hash,
                                       std::vector<std::uint8_t>* block) {
  // One frame exactly: its compressed size must be the whole piece.
  const std::size_t frame = ZSTD_findFrameCompressedSize(piece.data(), piece.size());
  // Comparing with the whole piece also turns away bytes after the frame, which decoding alone
  // would not report as a wrong length.
  if (ZSTD_isError(frame) || frame != piece.size()) return "not one zstd frame";
  const unsigned long long content = ZSTD_getFrameContentSize(piece.data(), piece.size());
  // zstd's values for an unknown size and for an error lie above the 32-bit range, so they fail
  // here too. Being checked before the resize, a wrong length leaves *block untouched; later
  // failures may leave partial or wrong bytes in it.
  if (content != blockLength) return "a piece of another length";
  const std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(),
                                                                     ZSTD_freeDCtx);
  if (!context) throw std::bad_alloc();
  ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, kPieceWindowLog);
  block->resize(blockLength);
  const std::size_t decoded =
      ZSTD_decompressDCtx(context.get(), block->data(), block->size(), piece.data(), piece.size());
  if (ZSTD_isError(decoded)) return std::string("zstd: ") + ZSTD_getErrorName(decoded);
  if (decoded != blockLength) return "a piece of another length";
  if (ContentHash::Of(*block) != hash) return "a piece with another hash";
  return std::nullopt;
}

}  // namespace velmora
