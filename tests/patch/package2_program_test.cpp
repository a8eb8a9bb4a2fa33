// Format 2's XDLT sections with labels: a program's references found where
// a linker puts them, the forms that let moved code match again, the
// program rebuilt on the player's side by the applier, a broken recipe
// refused with nothing touched, and a file that is no program left alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "applier_fixture.h"
#include "elf_fixture.h"
#include "patch/delta_match.h"
#include "patch/package2_writer.h"
#include "patch/program_forms.h"
#include "programs_here.h"

namespace velmora::test {
namespace {

using package::ReferenceKind;

package::DeltaOldReader ReaderOf(const ByteVector& data) {
  return [&data](std::uint64_t offset, std::span<unsigned char> out) {
    if (offset > data.size() || out.size() > data.size() - offset) return false;
    std::memcpy(out.data(), data.data() + offset, out.size());
    return true;
  };
}

const ElfBuild kOldBuild{400, {}, 1};
const ElfBuild kNewBuild{400, {3, 150, 151, 320}, 2};

class Package2ProgramTest : public ApplierTest {
 protected:
  void SetUp() override {
    ApplierTest::SetUp();
    std::filesystem::create_directories(Game() / "bin");
    PutGameFile("bin/game", AsText(MakeElf(kOldBuild)));
  }
};

TEST_F(Package2ProgramTest, FindsCallsRipOperandsAndRelocationsInFileOrder) {
  const ByteVector program = MakeElf(kOldBuild);
  const std::optional<package::ProgramReferences> found =
      package::FindReferences(program.size(), ReaderOf(program));
  ASSERT_TRUE(found.has_value());
  // Per function a call and a lea; per relocation its offset and addend.
  std::size_t relative = 0, absolute = 0;
  for (const package::Reference& reference : found->references) {
    (reference.Kind() == ReferenceKind::kRelative32 ? relative : absolute) += 1;
  }
  EXPECT_EQ(relative, 800u);
  EXPECT_EQ(absolute, 800u);
  EXPECT_TRUE(std::is_sorted(found->references.begin(), found->references.end(),
                             [](const package::Reference& a, const package::Reference& b) {
                               return a.Offset() < b.Offset();
                             }));
  // The first function's call names the function the fixture says.
  const package::Reference& call = found->references[0];
  std::uint32_t value = 0;
  std::memcpy(&value, program.data() + call.Offset(), 4);
  EXPECT_EQ(found->TargetOf(call, value), 0x1000u + 0x200u + 3u * 32u);
  const ByteVector noise = Bytes(
      "MZ but no program at all, and \x7f"
      "ELF neither");
  EXPECT_FALSE(package::FindReferences(noise.size(), ReaderOf(noise)).has_value());
}

using FieldList = std::vector<std::tuple<std::uint64_t, unsigned, ReferenceKind>>;

FieldList FieldsOf(const ByteVector& program, const package::SweepOptions& options) {
  const std::optional<package::ProgramReferences> found =
      package::FindReferences(program.size(), ReaderOf(program), options);
  FieldList fields;
  if (!found) return fields;
  for (const package::Reference& reference : found->references) {
    fields.emplace_back(reference.Offset(), reference.Tail(), reference.Kind());
  }
  return fields;
}

// One thread over the whole code at once is the linear decoding itself.
constexpr package::SweepOptions kLinear{1, std::size_t{1} << 40};

TEST_F(Package2ProgramTest, TheFieldsAreThoseOfOneLinearDecodingWhateverTheThreads) {
  // Code where chunks that start elsewhere do not meet the true decoding
  // for long: a run of E8 decodes as calls of 5 bytes from any offset, so
  // no two phases meet, and random bytes meet only by chance.
  ByteVector crafted = MakeElf({2000, {}, 1});
  constexpr std::size_t kCode = 0x200;
  std::fill(crafted.begin() + kCode + 3001, crafted.begin() + kCode + 30000, 0xE8);
  std::uint32_t seed = 7;
  for (std::size_t i = kCode + 40000; i < kCode + 50000; ++i) {
    seed = seed * 1103515245u + 12345u;
    crafted[i] = static_cast<unsigned char>(seed >> 24);
  }
  const FieldList linear = FieldsOf(crafted, kLinear);
  ASSERT_GT(linear.size(), 27000u / 5);
  const package::SweepOptions ways[] = {{2, 64}, {3, 1000}, {7, 777}, {4, 4096}, {8, 97}, {0, 333}};
  for (const package::SweepOptions& way : ways) {
    EXPECT_TRUE(FieldsOf(crafted, way) == linear) << way.threads << " threads, chunk " << way.chunk;
  }

  // Real programs, made by real compilers and linkers.
  std::size_t programs = 0;
  for (const std::filesystem::path& path : ProgramsHere()) {
    const std::string bytes = ReadBytes(path);
    const ByteVector program(bytes.begin(), bytes.end());
    const FieldList fields = FieldsOf(program, kLinear);
    if (fields.empty()) continue;
    ++programs;
    for (const package::SweepOptions& way :
         {package::SweepOptions{3, 4093}, package::SweepOptions{0, 1 << 16},
          package::SweepOptions{}}) {
      EXPECT_TRUE(FieldsOf(program, way) == fields)
          << path << ": " << way.threads << " threads, chunk " << way.chunk;
    }
  }
  EXPECT_GT(programs, 0u);
}

// The applier makes the forms in pieces on threads: what they hold must be
// what one pass in file order writes, in programs of many pieces.
TEST_F(Package2ProgramTest, TheFormsMadeOnThreadsAreThoseOfOnePassInFileOrder) {
  std::size_t programs = 0;
  for (const std::filesystem::path& path : ProgramsHere()) {
    const std::string bytes = ReadBytes(path);
    const ByteVector program(bytes.begin(), bytes.end());
    // Programs of a few pieces for each thread: large enough to be cut
    // up, small enough to leave the test program's peak memory as it is.
    if (program.size() < (std::size_t{1} << 20) || program.size() > (std::size_t{6} << 20)) {
      continue;
    }
    const std::optional<package::ProgramReferences> found =
        package::FindReferences(program.size(), ReaderOf(program), kLinear);
    if (!found) continue;
    // The labels and the old form, reckoned a field at a time.
    std::vector<std::uint64_t> targets;
    const auto collect = [&](std::span<const unsigned char>) { return true; };
    // A program with a field outside its segments is no program to label.
    if (package::RewriteFields(program.size(), found->references, ReaderOf(program), collect,
                               [&](const package::Reference& reference,
                                   std::uint64_t value) -> std::optional<std::uint64_t> {
                                 const std::optional<std::uint64_t> target =
                                     found->TargetOf(reference, value);
                                 if (target) targets.push_back(*target);
                                 return target ? std::optional(value) : std::nullopt;
                               }) != package::TransformResult::kDone) {
      continue;
    }
    ++programs;
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    ByteVector expected;
    ASSERT_EQ(package::RewriteFields(
                  program.size(), found->references, ReaderOf(program),
                  [&](std::span<const unsigned char> piece) {
                    expected.insert(expected.end(), piece.begin(), piece.end());
                    return true;
                  },
                  [&](const package::Reference& reference,
                      std::uint64_t value) -> std::optional<std::uint64_t> {
                    const std::uint64_t target = *found->TargetOf(reference, value);
                    return static_cast<std::uint64_t>(
                        std::lower_bound(targets.begin(), targets.end(), target) - targets.begin());
                  }),
              package::TransformResult::kDone);

    ByteVector form;
    std::vector<std::uint64_t> labels;
    ASSERT_EQ(package::MakeLabelledForm(
                  program.size(), ReaderOf(program),
                  [&](std::span<const unsigned char> piece) {
                    form.insert(form.end(), piece.begin(), piece.end());
                    return true;
                  },
                  &labels),
              package::TransformResult::kDone);
    EXPECT_TRUE(labels == targets) << path;
    EXPECT_TRUE(form == expected) << path;
    // Every label kept where it was gives the program back, where the
    // form's own decoding finds the program's fields. Where a decoding
    // that fails reads into a field (libcrypto.so.3 has one: "c5 e9" before
    // a jump's field is no instruction with the field's bytes, and an
    // instruction with the label's), the form's fields are others and the
    // rebuild cannot give the program back; the publisher's own rebuild
    // check sees that and carries such a file as plain bytes.
    const std::optional<package::ProgramReferences> formFound =
        package::FindReferences(form.size(), ReaderOf(form), kLinear);
    const auto offsetsOf = [](const package::ProgramReferences& references) {
      std::vector<std::uint64_t> offsets;
      for (const package::Reference& reference : references.references)
        offsets.push_back(reference.Offset());
      return offsets;
    };
    if (!formFound || offsetsOf(*formFound) != offsetsOf(*found)) continue;
    package::LabelRecipe same;
    same.oldCount = labels.size();
    same.shifts.assign(labels.size(), std::int64_t{0});
    const std::optional<package::NewLabels> kept = package::NewLabelsOf(same, labels);
    ASSERT_TRUE(kept.has_value());
    ByteVector rebuilt;
    ASSERT_EQ(package::MakeUnlabelledContent(*kept, form.size(), ReaderOf(form),
                                             [&](std::span<const unsigned char> piece) {
                                               rebuilt.insert(rebuilt.end(), piece.begin(),
                                                              piece.end());
                                               return true;
                                             }),
              package::TransformResult::kDone);
    EXPECT_TRUE(rebuilt == program) << path;
  }
  EXPECT_GT(programs, 0u);
}

TEST_F(Package2ProgramTest, MovedCodeMatchesAgainAndTheApplierRebuildsTheProgram) {
  const ByteVector oldBytes = MakeElf(kOldBuild);
  const ByteVector newBytes = MakeElf(kNewBuild);
  const std::optional<package::ProgramForms> forms =
      package::FindProgramForms(oldBytes, newBytes, {});
  ASSERT_TRUE(forms.has_value());
  const package::DeltaScript script = package::MatchDelta(forms->oldForm, forms->newForm);
  const ByteVector section = TransformedDeltaSectionBytes(
      "bin/game", oldBytes, newBytes, package::LabelTransformOf(forms->recipe),
      package::EncodeLabelRecipe(forms->recipe), forms->oldForm, forms->newForm, script);
  const ByteVector plain =
      DeltaSectionBytes("bin/game", oldBytes, newBytes, package::MatchDelta(oldBytes, newBytes));
  // Each insertion moves every reference across it; in labels they stay.
  EXPECT_LT(CompressZstd(section, 19, 1).size() * 4, CompressZstd(plain, 19, 1).size() * 3);

  ASSERT_TRUE(ApplyPackage(Package2Writer(kVersion).Section(section).Build()))
      << ::testing::PrintToString(Messages());
  EXPECT_TRUE(GameFile("bin/game") == AsText(newBytes));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(Game())) {
    EXPECT_EQ(entry.path().string().find(".vlmr-new"), std::string::npos) << entry.path();
  }
}

TEST_F(Package2ProgramTest, NearFieldsWhereUnmatchedCodeOutweighsChangedOnesAndEitherRebuilds) {
  // Functions inserted: the calls across them changed, and labels follow
  // the moves. Constants changed only: every field matches as it was, and
  // near values would gain nothing. A real program in place of the
  // fixture: most of its code matches nothing, where a near value costs
  // less than a new label.
  ByteVector real;
  for (const std::filesystem::path& path : ProgramsHere()) {
    const std::string bytes = ReadBytes(path);
    if (!real.empty() && bytes.size() >= real.size()) continue;
    const ByteVector program(bytes.begin(), bytes.end());
    if (package::FindReferences(program.size(), ReaderOf(program))) real = program;
  }
  ASSERT_FALSE(real.empty());
  const struct {
    ByteVector newBytes;
    std::uint32_t nearBound;
  } cases[] = {{MakeElf(kNewBuild), 0}, {MakeElf({400, {}, 2}), 0}, {real, 4096}};
  const ByteVector oldBytes = MakeElf(kOldBuild);
  for (const auto& [newBytes, nearBound] : cases) {
    const std::optional<package::ProgramForms> forms =
        package::FindProgramForms(oldBytes, newBytes, {});
    ASSERT_TRUE(forms.has_value());
    EXPECT_EQ(forms->recipe.nearBound, nearBound);
    // Near fields are a transform kind of their own; without them the
    // section is one the updaters that know no near bound read.
    EXPECT_EQ(package::LabelTransformOf(forms->recipe),
              nearBound == 0 ? package2::kTransformLabels : package2::kTransformNearLabels);
    const package::DeltaScript script = package::MatchDelta(forms->oldForm, forms->newForm);
    const ByteVector section = TransformedDeltaSectionBytes(
        "bin/game", oldBytes, newBytes, package::LabelTransformOf(forms->recipe),
        package::EncodeLabelRecipe(forms->recipe), forms->oldForm, forms->newForm, script);
    PutGameFile("bin/game", AsText(oldBytes));
    ASSERT_TRUE(ApplyPackage(Package2Writer(kVersion).Section(section).Build()))
        << ::testing::PrintToString(Messages());
    EXPECT_TRUE(GameFile("bin/game") == AsText(newBytes)) << "near bound " << nearBound;
  }
}

TEST_F(Package2ProgramTest, NearFieldsKeepTheirValuesAndTheOthersNameTheirLabels) {
  const ByteVector program = MakeElf(kOldBuild);
  const std::optional<package::ProgramReferences> found =
      package::FindReferences(program.size(), ReaderOf(program));
  ASSERT_TRUE(found.has_value());
  const auto valueAt = [](const ByteVector& bytes, const package::Reference& reference) {
    std::uint64_t value = 0;
    for (unsigned i = reference.Width(); i-- > 0;)
      value = (value << 8) | bytes[reference.Offset() + i];
    return value;
  };
  // The fixture's calls reach from 32 bytes to its whole code: none, some
  // and all of them are near.
  std::size_t lastNear = 0;
  for (const std::uint32_t bound : {0u, 64u, 4096u, 1u << 20}) {
    ByteVector form;
    std::vector<std::uint64_t> labels;
    ASSERT_EQ(package::MakeLabelledForm(
                  program.size(), ReaderOf(program),
                  [&](std::span<const unsigned char> bytes) {
                    form.insert(form.end(), bytes.begin(), bytes.end());
                    return true;
                  },
                  &labels, bound),
              package::TransformResult::kDone);
    ASSERT_EQ(form.size(), program.size());
    std::size_t near = 0;
    std::vector<std::uint64_t> named;
    for (const package::Reference& reference : found->references) {
      const std::uint64_t value = valueAt(program, reference);
      const std::uint64_t inForm = valueAt(form, reference);
      if (package::KeepsValue(reference, value, bound)) {
        ++near;
        EXPECT_EQ(inForm, value);
        continue;
      }
      const bool relative = reference.Kind() == ReferenceKind::kRelative32;
      if (relative) {
        ASSERT_FALSE(package::KeepsValue(reference, inForm, bound)) << bound;
      }
      const std::uint64_t label = relative ? inForm - bound : inForm;
      ASSERT_LT(label, labels.size());
      EXPECT_EQ(labels[label], found->TargetOf(reference, value));
      named.push_back(labels[label]);
    }
    std::sort(named.begin(), named.end());
    named.erase(std::unique(named.begin(), named.end()), named.end());
    EXPECT_EQ(named, labels) << "bound " << bound;
    if (bound == 0) {
      EXPECT_EQ(near, 0u);
    } else if (bound == 64) {
      EXPECT_GT(near, 0u);
    }
    EXPECT_GE(near, lastNear);
    lastNear = near;
  }
  EXPECT_EQ(lastNear, 800u);  // every relative field

  // The bound travels in the recipe, up to its largest value.
  package::LabelRecipe recipe;
  recipe.nearBound = package::kMaxNearBound;
  recipe.oldCount = 1;
  recipe.shifts = {std::int64_t{-4}};
  recipe.added = {0x5000};
  const std::optional<package::LabelRecipe> decoded = package::DecodeLabelRecipe(
      package::EncodeLabelRecipe(recipe), package2::kTransformNearLabels);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->nearBound, package::kMaxNearBound);
  EXPECT_EQ(decoded->shifts, recipe.shifts);
  EXPECT_EQ(decoded->added, recipe.added);
  // Read as the other kind, the same bytes are no recipe (the bound is
  // taken for the old labels' count).
  EXPECT_FALSE(
      package::DecodeLabelRecipe(package::EncodeLabelRecipe(recipe), package2::kTransformLabels)
          .has_value());
  recipe.nearBound = package::kMaxNearBound + 1;
  EXPECT_FALSE(
      package::DecodeLabelRecipe(package::EncodeLabelRecipe(recipe), package2::kTransformNearLabels)
          .has_value());
  // A recipe without near fields is written one way only: as kind 2,
  // without a bound; a bound of 0 under kind 3 is refused.
  recipe.nearBound = 0;
  const std::vector<unsigned char> plain = package::EncodeLabelRecipe(recipe);
  ASSERT_TRUE(package::DecodeLabelRecipe(plain, package2::kTransformLabels).has_value());
  std::vector<unsigned char> zeroBound = {0};
  zeroBound.insert(zeroBound.end(), plain.begin(), plain.end());
  EXPECT_FALSE(package::DecodeLabelRecipe(zeroBound, package2::kTransformNearLabels).has_value());
}

TEST_F(Package2ProgramTest, ARecipeThatDoesNotFitTheInstalledProgramIsRefused) {
  const ByteVector oldBytes = MakeElf(kOldBuild);
  const ByteVector newBytes = MakeElf(kNewBuild);
  std::optional<package::ProgramForms> forms = package::FindProgramForms(oldBytes, newBytes, {});
  ASSERT_TRUE(forms.has_value());
  const package::DeltaScript script = package::MatchDelta(forms->oldForm, forms->newForm);
  // The writer refuses labels that do not rebuild the program...
  package::LabelRecipe wrong = forms->recipe;
  const auto used = std::find_if(wrong.shifts.begin(), wrong.shifts.end(),
                                 [](const auto& shift) { return shift.has_value(); });
  ASSERT_NE(used, wrong.shifts.end());
  **used += 1;
  EXPECT_THROW(TransformedDeltaSectionBytes(
                   "bin/game", oldBytes, newBytes, package::LabelTransformOf(wrong),
                   package::EncodeLabelRecipe(wrong), forms->oldForm, forms->newForm, script),
               std::invalid_argument);
  // ...and the applier a recipe for another number of old labels, found
  // only once the old form is made: the build stops with nothing replaced.
  wrong = forms->recipe;
  wrong.oldCount += 1;
  wrong.shifts.emplace_back();
  const std::vector<unsigned char> recipe = package::EncodeLabelRecipe(wrong);
  ByteVector section;
  AppendLe32(section, package2::kTagTransformed);
  AppendLe32(section, 9);
  section.insert(section.end(), {'b', 'i', 'n', '/', 'g', 'a', 'm', 'e', 0});
  const auto put64 = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) section.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  const auto putHash = [&](const Hash2& h) { section.insert(section.end(), h.begin(), h.end()); };
  put64(oldBytes.size());
  putHash(HashBytes(oldBytes));
  put64(newBytes.size());
  putHash(HashBytes(newBytes));
  AppendLe32(section, package::LabelTransformOf(wrong));
  put64(forms->oldForm.size());
  put64(forms->newForm.size());
  putHash(HashBytes(forms->newForm));
  AppendLe32(section, static_cast<std::uint32_t>(recipe.size()));
  section.insert(section.end(), recipe.begin(), recipe.end());
  const ByteVector blocks = DeltaBlockBytes(script, package2::kMaxBlockStream);
  section.insert(section.end(), blocks.begin(), blocks.end());
  const TreeSnapshot before = Snapshot(Game());
  EXPECT_FALSE(ApplyPackage(Package2Writer(kVersion).Section(section).Build()));
  EXPECT_EQ(Messages(), ErrorBoxes({std::string(kName) + "含有不合法的数据节!"}));
  EXPECT_EQ(Snapshot(Game()), before);
}

}  // namespace
}  // namespace velmora::test
