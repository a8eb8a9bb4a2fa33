// The transforms of format 2's XDLT sections as one kind of thing: made from
// a section's Transform field and recipe (checked against the section's
// sizes), they make the old form of an installed file and the new content
// from its form. The applier and the publisher's check of every section it
// writes run the same objects.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "patch/deflate_ranges.h"
#include "patch/delta_script.h"

namespace velmora::package {

class ContentTransform {
 public:
  // nullptr for an unknown kind or a recipe that does not fit the sizes.
  static std::unique_ptr<ContentTransform> Make(std::uint32_t kind,
                                                std::span<const unsigned char> recipe,
                                                std::uint64_t oldSize, std::uint64_t oldFormSize,
                                                std::uint64_t newSize, std::uint64_t newFormSize);
  virtual ~ContentTransform() = default;

  // Writes the old form of the installed file of oldSize bytes. The
  // readers of both may be called from several threads at once.
  virtual TransformResult MakeOldForm(const DeltaOldReader& readOld,
                                      const DeltaNewWriter& write) = 0;
  // Writes the new content from the new form; only after MakeOldForm, which
  // some transforms learn from.
  virtual TransformResult MakeNewContent(const DeltaOldReader& readForm,
                                         const DeltaNewWriter& write) = 0;
};

}  // namespace velmora::package
