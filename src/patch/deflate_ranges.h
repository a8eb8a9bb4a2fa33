// The deflate ranges of a format-2 XDLT section (docs/format-2.md): which
// ranges of an installed file are inflated to make its old form, and which
// ranges of a new form are deflated again, with what zlib parameters, to
// make the new content. The recipe's one parser and both directions of the
// transform live here; the applier and the publisher's check run the same
// code, so a file the publisher could not rebuild is never stored this way.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "patch/delta_script.h"

namespace velmora::package {

// zlib's deflateInit2 parameters; windowBits as for a raw stream (9 to 15).
struct DeflateParameters {
  int level = 6;
  int memLevel = 8;
  int windowBits = 15;
  int strategy = 0;

  friend bool operator==(const DeflateParameters&, const DeflateParameters&) = default;
};

// A raw deflate stream in the installed file.
struct OldDeflateRange {
  std::uint64_t offset = 0;
  std::uint64_t storedLength = 0;
  std::uint64_t inflatedLength = 0;
};

// Bytes of the new form that are stored deflated in the new content.
struct NewDeflateRange {
  std::uint64_t offset = 0;  // in the new form
  std::uint64_t inflatedLength = 0;
  DeflateParameters parameters;
};

struct DeflateRecipe {
  std::vector<OldDeflateRange> oldRanges;
  std::vector<NewDeflateRange> newRanges;
};

// The recipe's bytes, as an XDLT section carries them.
std::vector<unsigned char> EncodeDeflateRecipe(const DeflateRecipe& recipe);

// The recipe in bytes, checked against what is known before anything is
// built: ranges in order and within the installed file (oldSize) and the
// new form (newFormSize), parameters within zlib's bounds, and an old form
// of exactly oldFormSize bytes. nullopt for anything else.
std::optional<DeflateRecipe> DecodeDeflateRecipe(std::span<const unsigned char> bytes,
                                                 std::uint64_t oldSize, std::uint64_t oldFormSize,
                                                 std::uint64_t newFormSize);

enum class TransformResult { kDone, kInvalid, kReadFailed, kWriteFailed };

// Writes the old form of an installed file of oldSize bytes: the file with
// every old range inflated. kInvalid when a range does not inflate to
// exactly its length from exactly its stored bytes. Memory: a few pieces of
// at most 1 MiB and zlib's window.
TransformResult MakeOldForm(const DeflateRecipe& recipe, std::uint64_t oldSize,
                            const DeltaOldReader& readOld, const DeltaNewWriter& write);

// Writes the new content from a new form of newFormSize bytes: the form with
// every new range deflated by its parameters, fed to zlib in pieces of
// 1 MiB and finished at the range's end.
TransformResult MakeNewContent(const DeflateRecipe& recipe, std::uint64_t newFormSize,
                               const DeltaOldReader& readForm, const DeltaNewWriter& write);

// One range deflated as MakeNewContent does it; write receives the output
// in pieces and may stop the work by returning false (kWriteFailed).
TransformResult DeflateRange(std::span<const unsigned char> bytes,
                             const DeflateParameters& parameters, const DeltaNewWriter& write);

}  // namespace velmora::package
