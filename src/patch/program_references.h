// The references of x86 programs (PE of 32 and 64 bits, x86-64 ELF) for
// format 2's XDLT sections with labels (docs/format-2.md): where each field
// that names an address lies (relative calls, jumps and RIP-relative operands
// found by Zydis, PE base relocations, ELF relative relocations), and both
// directions of the transform that writes label numbers into those fields.
// Where a field lies follows from the headers, the relocation tables and
// the instructions' other bytes, never from the fields' own bytes; so a form,
// the same file with every field rewritten, has its fields in the same
// places, and the applier finds them in it as the publisher did in the file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "patch/deflate_ranges.h"
#include "patch/delta_script.h"

namespace velmora::package {

enum class ReferenceKind : std::uint8_t { kRelative32 = 0, kAbsolute32 = 1, kAbsolute64 = 2 };

// One field, in 8 bytes: the applier holds millions of them.
class Reference {
 public:
  Reference(std::uint64_t offset, unsigned tail, ReferenceKind kind)
      : m_packed(offset | (std::uint64_t{tail} << 56) | (std::uint64_t(kind) << 60)) {}
  // The field's file offset.
  std::uint64_t Offset() const { return m_packed & ((std::uint64_t{1} << 56) - 1); }
  // kRelative32: bytes from the field's end to its instruction's end.
  unsigned Tail() const { return static_cast<unsigned>((m_packed >> 56) & 15); }
  ReferenceKind Kind() const { return static_cast<ReferenceKind>(m_packed >> 60); }
  unsigned Width() const { return Kind() == ReferenceKind::kAbsolute64 ? 8 : 4; }

 private:
  std::uint64_t m_packed;
};

// The file's ranges as they are mapped to addresses.
struct ProgramSegment {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t address = 0;
};

struct ProgramReferences {
  std::vector<ProgramSegment> segments;
  // In file order, none overlapping another.
  std::vector<Reference> references;
  // The address a field's value names.
  std::optional<std::uint64_t> TargetOf(const Reference& reference, std::uint64_t value) const;
  // The value that names target, nullopt when the field cannot hold it.
  std::optional<std::uint64_t> ValueFor(const Reference& reference, std::uint64_t target) const;
};

// How the code is decoded: threads 0 takes the processors this process may
// use (at most 16), each decoding chunk bytes at a time. The fields found
// are the same for any choice.
struct SweepOptions {
  unsigned threads = 0;
  std::size_t chunk = std::size_t{1} << 18;
};

// Whether a content's headers are those of a program of these kinds, read
// without decoding its code: what FindReferences needs before it does.
bool HasProgramHeaders(std::uint64_t size, const DeltaOldReader& read);

// The references of a program of size bytes read through read (from
// several threads at once), nullopt for a file that is no program of these
// kinds or has no reference.
std::optional<ProgramReferences> FindReferences(std::uint64_t size, const DeltaOldReader& read,
                                                const SweepOptions& options = {});

// Copies a content of size bytes, each field given by references (in file
// order) replaced by what change makes of its value (nullopt: kInvalid).
TransformResult RewriteFields(
    std::uint64_t size, const std::vector<Reference>& references, const DeltaOldReader& read,
    const DeltaNewWriter& write,
    const std::function<std::optional<std::uint64_t>(const Reference&, std::uint64_t)>& change);

// What an XDLT section with labels carries: for each label of the old file
// (its distinct targets in address order) whether the new file names it and
// at which address, and the new file's targets that the old one had not.
struct LabelRecipe {
  // Relative fields that reach less than this many bytes either way keep
  // their value in both forms (a branch inside its function moves with its
  // target); the others' labels are written plus this bound.
  std::uint32_t nearBound = 0;
  std::uint64_t oldCount = 0;
  // Per old label: the new address minus the old, or nullopt when unused.
  std::vector<std::optional<std::int64_t>> shifts;
  // The new labels' addresses, ascending; their labels follow the old ones.
  std::vector<std::uint64_t> added;
};

// The transform an XDLT section names for recipe: package2::kTransformLabels
// without near fields, kTransformNearLabels with them.
std::uint32_t LabelTransformOf(const LabelRecipe& recipe);
// The recipe's bytes for the transform LabelTransformOf names.
std::vector<unsigned char> EncodeLabelRecipe(const LabelRecipe& recipe);
// nullopt for bytes that are no recipe of transform kind (a count beyond
// the bytes, added addresses out of order, bytes left over, a near bound
// of 0 or above kMaxNearBound for kTransformNearLabels).
std::optional<LabelRecipe> DecodeLabelRecipe(std::span<const unsigned char> bytes,
                                             std::uint32_t kind);

// The largest near bound a recipe may give.
inline constexpr std::uint32_t kMaxNearBound = std::uint32_t{1} << 30;

// Whether a field with this value keeps it in the forms (nearBound as in
// LabelRecipe).
bool KeepsValue(const Reference& reference, std::uint64_t value, std::uint32_t nearBound);
// What a form's field holds for label, nullopt where a relative field
// cannot hold it beside the near values.
std::optional<std::uint64_t> LabelValue(const Reference& reference, std::uint64_t label,
                                        std::uint32_t nearBound);

// The old form: every field's target replaced by its label, the index of
// the target among the file's distinct targets (into *targets, ascending);
// near fields (nearBound) keep their values and name no label.
// kInvalid for a file that is no program with references. Made in pieces
// on threads: read is called from several at once, write in file order.
TransformResult MakeLabelledForm(std::uint64_t size, const DeltaOldReader& read,
                                 const DeltaNewWriter& write, std::vector<std::uint64_t>* targets,
                                 std::uint32_t nearBound = 0);
// The same for a program whose references are found already (the
// publisher has them from its first look): its code is not decoded again.
TransformResult MakeLabelledForm(const ProgramReferences& found, std::uint64_t size,
                                 const DeltaOldReader& read, const DeltaNewWriter& write,
                                 std::vector<std::uint64_t>* targets, std::uint32_t nearBound = 0);

// Each label's address in the new content, as a recipe gives it relative
// to the old file's targets: the old labels', then the added ones.
struct NewLabels {
  std::vector<std::uint64_t> addresses;
  std::vector<bool> used;
  // The recipe's: near fields keep their values, the others' labels are
  // written plus it.
  std::uint32_t nearBound = 0;
};
// nullopt for a recipe of another count of old labels.
std::optional<NewLabels> NewLabelsOf(const LabelRecipe& recipe,
                                     const std::vector<std::uint64_t>& oldTargets);

// The new content from its form: every field's label replaced by its
// address. kInvalid for a label beyond them or unused, or a field that
// cannot hold its address. readForm and write as for MakeLabelledForm.
TransformResult MakeUnlabelledContent(const NewLabels& labels, std::uint64_t formSize,
                                      const DeltaOldReader& readForm, const DeltaNewWriter& write);

}  // namespace velmora::package
