// Reference frames (docs/format-2.md): output bytes as one zstd frame that
// is decoded with a range of the old content as its prefix, so that short
// matches against anything in that range cost a few bits each. The one
// home of what such a frame may be, for the reader's check, the
// interpreter's decoding and the publisher's encoding alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct ZSTD_DCtx_s;

namespace velmora::package {

// Whether bytes are what a reference frame block may carry for newLength
// bytes of output: exactly one zstd frame (not a skippable one) whose
// header states that content size, no dictionary and a window within the
// format's bound. Reads the frame's header and block headers only.
bool ReferenceFrameFits(std::span<const unsigned char> bytes, std::uint64_t newLength);

// A decoder kept for the frames of a section.
class ReferenceFrameDecoder {
 public:
  ReferenceFrameDecoder();
  ~ReferenceFrameDecoder();
  ReferenceFrameDecoder(const ReferenceFrameDecoder&) = delete;
  ReferenceFrameDecoder& operator=(const ReferenceFrameDecoder&) = delete;
  // Decodes bytes with prefix into out; true when that gives exactly
  // out.size() bytes. The caller has checked ReferenceFrameFits, so that the
  // decoder needs no window beyond out.
  bool Decode(std::span<const unsigned char> prefix, std::span<const unsigned char> bytes,
              std::span<unsigned char> out);

 private:
  struct Free {
    void operator()(ZSTD_DCtx_s* context) const;
  };
  std::unique_ptr<ZSTD_DCtx_s, Free> m_context;
};

// output as one reference frame against prefix, at zstd level (up to 22),
// with long-distance matching within a window that covers both (at most
// the format's bound: prefix and output within their block limits).
std::vector<unsigned char> MakeReferenceFrame(std::span<const unsigned char> prefix,
                                              std::span<const unsigned char> output, int level);

}  // namespace velmora::package
