/*
 * Turns a section's transform kind and recipe into an object that does both halves of the work, or
 * into nullptr when they do not fit. Make decodes the recipe and picks the class; MakeOldForm then
 * has to run before MakeNewContent on the same object. The deflate kind keeps its recipe and
 * passes it to both halves, while the label kinds carry state across: the first half derives the
 * new labels that the second half uses.
 */
#include "patch/content_transform.h"

#include <optional>
#include <vector>

#include "patch/format2/layout.h"
#include "patch/program_references.h"

namespace velmora::package {

namespace {

class DeflateTransform : public ContentTransform {
 public:
  DeflateTransform(DeflateRecipe recipe, std::uint64_t oldSize, std::uint64_t newFormSize)
      : m_recipe(std::move(recipe)), m_oldSize(oldSize), m_newFormSize(newFormSize) {}
  TransformResult MakeOldForm(const DeltaOldReader& readOld, const DeltaNewWriter& write) override {
    // The qualification is needed: inside the class the plain name finds this member, which hides
    // the free function.
    return package::MakeOldForm(m_recipe, m_oldSize, readOld, write);
  }
  TransformResult MakeNewContent(const DeltaOldReader& readForm,
                                 const DeltaNewWriter& write) override {
    return package::MakeNewContent(m_recipe, m_newFormSize, readForm, write);
  }

 private:
  DeflateRecipe m_recipe;
  std::uint64_t m_oldSize;
  std::uint64_t m_newFormSize;
};

class LabelTransform : public ContentTransform {
 public:
  LabelTransform(LabelRecipe recipe, std::uint64_t oldSize, std::uint64_t newSize)
      : m_recipe(std::move(recipe)), m_oldSize(oldSize), m_newSize(newSize) {}
  TransformResult MakeOldForm(const DeltaOldReader& readOld, const DeltaNewWriter& write) override {
    std::vector<std::uint64_t> oldTargets;
    const TransformResult result =
        MakeLabelledForm(m_oldSize, readOld, write, &oldTargets, m_recipe.nearBound);
    if (result != TransformResult::kDone) return result;
    // Only the new addresses are needed from here on: the old ones and the
    // recipe go before the new content is made, the largest part of the
    // run.
    m_labels = NewLabelsOf(m_recipe, oldTargets);
    // With the recipe emptied, the object is good for one MakeOldForm; a second call would no
    // longer have the near bound or the labels' data.
    m_recipe = {};
    if (!m_labels) return TransformResult::kInvalid;
    return result;
  }
  TransformResult MakeNewContent(const DeltaOldReader& readForm,
                                 const DeltaNewWriter& write) override {
    // Still empty when MakeOldForm has not run, or ended early or with labels that do not resolve.
    if (!m_labels) return TransformResult::kInvalid;
    return MakeUnlabelledContent(*m_labels, m_newSize, readForm, write);
  }

 private:
  LabelRecipe m_recipe;
  std::uint64_t m_oldSize;
  std::uint64_t m_newSize;
  std::optional<NewLabels> m_labels;
};

}  // namespace

std::unique_ptr<ContentTransform> ContentTransform::Make(
    std::uint32_t kind, std::span<const unsigned char> recipe, std::uint64_t oldSize,
    std::uint64_t oldFormSize, std::uint64_t newSize, std::uint64_t newFormSize) {
  if (kind == package2::kTransformDeflate) {
    std::optional<DeflateRecipe> decoded =
        DecodeDeflateRecipe(recipe, oldSize, oldFormSize, newFormSize);
    if (!decoded) return nullptr;
    // newSize plays no part here, since the length of the deflated content is known only once it
    // has been made.
    return std::make_unique<DeflateTransform>(std::move(*decoded), oldSize, newFormSize);
  }
  if (kind == package2::kTransformLabels || kind == package2::kTransformNearLabels) {
    // Labels take the place of the fields' values: the forms keep the sizes.
    std::optional<LabelRecipe> decoded = DecodeLabelRecipe(recipe, kind);
    if (!decoded || oldFormSize != oldSize || newFormSize != newSize) return nullptr;
    return std::make_unique<LabelTransform>(std::move(*decoded), oldSize, newSize);
  }
  return nullptr;
}

}  // namespace velmora::package
