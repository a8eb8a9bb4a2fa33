#include "patch/program_forms.h"

#include <algorithm>
#include <cstring>

namespace velmora::package {

namespace {

DeltaOldReader ReaderOf(std::span<const unsigned char> data) {
  return [data](std::uint64_t offset, std::span<unsigned char> out) {
    if (offset > data.size() || out.size() > data.size() - offset) return false;
    std::memcpy(out.data(), data.data() + offset, out.size());
    return true;
  };
}

std::uint64_t FieldValue(std::span<const unsigned char> data, const Reference& reference) {
  std::uint64_t value = 0;
  for (unsigned i = reference.Width(); i-- > 0;)
    value = (value << 8) | data[reference.Offset() + i];
  return value;
}

// Where a reference names no label: a near field keeps its value.
constexpr std::uint64_t kNoLabel = UINT64_MAX;

// Each reference's target (kNoLabel for a near one), in the order of the
// references.
std::vector<std::uint64_t> TargetsOf(std::span<const unsigned char> data,
                                     const ProgramReferences& found, std::uint32_t nearBound) {
  std::vector<std::uint64_t> targets;
  targets.reserve(found.references.size());
  for (const Reference& reference : found.references) {
    const std::uint64_t value = FieldValue(data, reference);
    targets.push_back(KeepsValue(reference, value, nearBound)
                          ? kNoLabel
                          : found.TargetOf(reference, value).value_or(0));
  }
  return targets;
}

// Calls visit(k, old) for each new reference k that lies wholly inside a
// command of plain that takes its bytes from the old file, old being the
// old reference of the same kind at the offset those bytes come from, or
// nullptr where there is none.
template <typename Visit>
void ForEachCarriedReference(const DeltaScript& plain, const std::vector<Reference>& olds,
                             const std::vector<Reference>& news, Visit visit) {
  std::size_t k = 0;
  std::uint64_t position = 0;
  for (const DeltaCommand& command : plain.commands) {
    const std::uint64_t end = position + command.length;
    if (command.op != DeltaOp::kLiteral) {
      while (k < news.size() && news[k].Offset() < position) ++k;
      // Within one command the old offsets ascend with the new ones.
      auto found = olds.begin();
      for (; k < news.size() && news[k].Offset() + news[k].Width() <= end; ++k) {
        const std::uint64_t oldOffset = command.oldOffset + (news[k].Offset() - position);
        found = std::lower_bound(
            found, olds.end(), oldOffset,
            [](const Reference& r, std::uint64_t offset) { return r.Offset() < offset; });
        const bool same =
            found != olds.end() && found->Offset() == oldOffset && found->Kind() == news[k].Kind();
        visit(k, same ? &*found : nullptr);
      }
    }
    position = end;
  }
}

// The near bound the publisher gives: a branch inside its function
// reaches a few KiB at most, and its value is the same wherever the
// function moved; a field that reaches farther is better as a label.
constexpr std::uint32_t kNearBound = 4096;

// Near fields pay in code that matches nothing (a near value costs less
// than an unpaired label, which also takes its address in the recipe) and
// lose where the plain match pairs a near field whose value changed (code
// inserted or removed between a call and a nearby target, which a label
// follows): the bound is given where the first outnumber the second.
std::uint32_t ChooseNearBound(const DeltaScript& plain, const std::vector<Reference>& olds,
                              const std::vector<Reference>& news,
                              std::span<const unsigned char> oldData,
                              std::span<const unsigned char> newData) {
  std::uint64_t near = 0;
  for (const Reference& reference : news) {
    if (KeepsValue(reference, FieldValue(newData, reference), kNearBound)) ++near;
  }
  std::uint64_t matched = 0;
  std::uint64_t changed = 0;
  ForEachCarriedReference(plain, olds, news, [&](std::size_t k, const Reference* old) {
    const std::uint64_t value = FieldValue(newData, news[k]);
    if (!KeepsValue(news[k], value, kNearBound)) return;
    ++matched;
    if (old == nullptr || FieldValue(oldData, *old) != value) ++changed;
  });
  return near - matched > changed ? kNearBound : 0;
}

// The bytes around a field that the context of a reference takes: the
// instructions before a call or jump and a little after it.
constexpr std::uint64_t kContextBefore = 24;
constexpr std::uint64_t kContextAfter = 8;
// A context with fewer bytes than this left once the fields are blanked
// (a table of pointers, padding) tells nothing.
constexpr unsigned kContextSignificant = 12;

// A hash of the bytes around reference k with every field's bytes taken
// out, so that the same code names its targets alike wherever they moved;
// nullopt near the file's ends and for contexts of next to nothing.
std::optional<std::uint64_t> ContextHash(std::span<const unsigned char> data,
                                         const std::vector<Reference>& references, std::size_t k) {
  const Reference& reference = references[k];
  const std::uint64_t offset = reference.Offset();
  const std::uint64_t begin = offset >= kContextBefore ? offset - kContextBefore : 0;
  const std::uint64_t end =
      std::min<std::uint64_t>(data.size(), offset + reference.Width() + kContextAfter);
  if (offset - begin != kContextBefore || end - offset - reference.Width() != kContextAfter) {
    return std::nullopt;
  }
  unsigned char bytes[kContextBefore + 8 + kContextAfter];
  const std::size_t length = static_cast<std::size_t>(end - begin);
  std::memcpy(bytes, data.data() + begin, length);
  const auto blank = [&](const Reference& other) {
    const std::uint64_t from = std::max(other.Offset(), begin);
    const std::uint64_t to = std::min(other.Offset() + other.Width(), end);
    if (from < to) std::memset(bytes + (from - begin), 0, static_cast<std::size_t>(to - from));
  };
  // No field is wider than 8 bytes: those before that cannot reach in.
  for (std::size_t j = k; j-- > 0 && references[j].Offset() + 8 > begin;) blank(references[j]);
  for (std::size_t j = k; j < references.size() && references[j].Offset() < end; ++j) {
    blank(references[j]);
  }
  unsigned significant = 0;
  // FNV-1a, seeded with the field's kind and tail.
  std::uint64_t hash = 0xcbf29ce484222325ull ^
                       (static_cast<std::uint64_t>(reference.Kind()) << 8 | reference.Tail());
  for (std::size_t i = 0; i < length; ++i) {
    if (bytes[i] != 0) ++significant;
    hash = (hash ^ bytes[i]) * 0x100000001b3ull;
  }
  if (significant < kContextSignificant) return std::nullopt;
  return hash;
}

// Each reference's context hash with its index, sorted, the contexts that
// hold more than one reference left out.
std::vector<std::pair<std::uint64_t, std::uint64_t>> UniqueContexts(
    std::span<const unsigned char> data, const std::vector<Reference>& references) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> hashes;
  hashes.reserve(references.size());
  for (std::size_t k = 0; k < references.size(); ++k) {
    if (const std::optional<std::uint64_t> hash = ContextHash(data, references, k)) {
      hashes.emplace_back(*hash, k);
    }
  }
  std::sort(hashes.begin(), hashes.end());
  std::size_t kept = 0;
  for (std::size_t i = 0; i < hashes.size();) {
    std::size_t j = i + 1;
    while (j < hashes.size() && hashes[j].first == hashes[i].first) ++j;
    if (j == i + 1) hashes[kept++] = hashes[i];
    i = j;
  }
  hashes.resize(kept);
  return hashes;
}

// Votes of the code around the references: a reference whose context is
// found once in each program is the same reference, however far its code
// moved and whether or not the plain match reaches it. Each vote is a new
// target and an old one.
void AddContextVotes(std::span<const unsigned char> oldData, std::span<const unsigned char> newData,
                     const ProgramReferences& oldFound, const ProgramReferences& newFound,
                     const std::vector<std::uint64_t>& oldTargets,
                     const std::vector<std::uint64_t>& newTargets,
                     std::vector<std::pair<std::uint64_t, std::uint64_t>>& votes) {
  const auto olds = UniqueContexts(oldData, oldFound.references);
  const auto news = UniqueContexts(newData, newFound.references);
  std::size_t o = 0;
  for (const auto& [hash, k] : news) {
    while (o < olds.size() && olds[o].first < hash) ++o;
    if (o == olds.size()) break;
    if (olds[o].first != hash) continue;
    const auto old = static_cast<std::size_t>(olds[o].second);
    const auto now = static_cast<std::size_t>(k);
    if (oldFound.references[old].Kind() != newFound.references[now].Kind()) continue;
    if (oldTargets[old] == kNoLabel || newTargets[now] == kNoLabel) continue;
    votes.emplace_back(newTargets[now], oldTargets[old]);
  }
}

}  // namespace

bool AreProgramFiles(std::span<const unsigned char> oldData,
                     std::span<const unsigned char> newData) {
  return HasProgramHeaders(oldData.size(), ReaderOf(oldData)) &&
         HasProgramHeaders(newData.size(), ReaderOf(newData));
}

std::optional<ProgramPair> FindProgramPair(std::span<const unsigned char> oldData,
                                           std::span<const unsigned char> newData) {
  std::optional<ProgramReferences> oldFound = FindReferences(oldData.size(), ReaderOf(oldData));
  if (!oldFound) return std::nullopt;
  std::optional<ProgramReferences> newFound = FindReferences(newData.size(), ReaderOf(newData));
  if (!newFound) return std::nullopt;
  return ProgramPair{std::move(*oldFound), std::move(*newFound)};
}

std::optional<ProgramForms> FindProgramForms(std::span<const unsigned char> oldData,
                                             std::span<const unsigned char> newData,
                                             const DeltaMatchOptions& options) {
  const std::optional<ProgramPair> pair = FindProgramPair(oldData, newData);
  if (!pair) return std::nullopt;
  return LabelProgramForms(oldData, newData, *pair, MatchDelta(oldData, newData, options));
}

std::optional<ProgramForms> LabelProgramForms(
    std::span<const unsigned char> oldData, std::span<const unsigned char> newData,
    const ProgramPair& pair, const DeltaScript& plain,
    const std::function<void(std::span<const unsigned char>)>& release) {
  const ProgramReferences* const oldFound = &pair.oldFound;
  const ProgramReferences* const newFound = &pair.newFound;

  ProgramForms forms;
  const std::uint32_t nearBound =
      ChooseNearBound(plain, oldFound->references, newFound->references, oldData, newData);
  // The old form by the applier's own code, which also numbers the labels.
  forms.oldForm.reserve(oldData.size());
  std::vector<std::uint64_t> oldLabels;
  const TransformResult formed = MakeLabelledForm(
      *oldFound, oldData.size(), ReaderOf(oldData),
      [&](std::span<const unsigned char> bytes) {
        forms.oldForm.insert(forms.oldForm.end(), bytes.begin(), bytes.end());
        return true;
      },
      &oldLabels, nearBound);
  if (formed != TransformResult::kDone) return std::nullopt;
  const std::vector<std::uint64_t> oldTargets = TargetsOf(oldData, *oldFound, nearBound);
  const std::vector<std::uint64_t> newTargets = TargetsOf(newData, *newFound, nearBound);

  // Votes: a new reference where the plain match puts an old reference of
  // the same kind says that its target is that one's.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> votes;  // new target, old target
  AddContextVotes(oldData, newData, *oldFound, *newFound, oldTargets, newTargets, votes);
  // The files are read no more.
  if (release) {
    release(oldData);
    release(newData);
  }
  {
    const std::vector<Reference>& olds = oldFound->references;
    ForEachCarriedReference(
        plain, olds, newFound->references, [&](std::size_t k, const Reference* old) {
          if (old == nullptr) return;
          const std::uint64_t oldTarget = oldTargets[static_cast<std::size_t>(old - olds.data())];
          if (oldTarget == kNoLabel || newTargets[k] == kNoLabel) return;
          votes.emplace_back(newTargets[k], oldTarget);
        });
  }
  for (auto& vote : votes) {
    vote.second = static_cast<std::uint64_t>(
        std::lower_bound(oldLabels.begin(), oldLabels.end(), vote.second) - oldLabels.begin());
  }
  // The most votes win, for each new target and then for each old label.
  std::sort(votes.begin(), votes.end());
  struct Choice {
    std::uint64_t newTarget, label, count;
  };
  std::vector<Choice> choices;
  for (std::size_t i = 0; i < votes.size();) {
    std::size_t j = i;
    Choice best{votes[i].first, votes[i].second, 0};
    while (j < votes.size() && votes[j].first == votes[i].first) {
      std::size_t run = j;
      while (run < votes.size() && votes[run] == votes[j]) ++run;
      if (run - j > best.count) best = {votes[j].first, votes[j].second, run - j};
      j = run;
    }
    choices.push_back(best);
    i = j;
  }
  std::sort(choices.begin(), choices.end(), [](const Choice& a, const Choice& b) {
    return a.label != b.label ? a.label < b.label : a.count > b.count;
  });
  forms.recipe.nearBound = nearBound;
  forms.recipe.oldCount = oldLabels.size();
  forms.recipe.shifts.assign(oldLabels.size(), std::nullopt);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> labelOf;  // new target, label
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (i > 0 && choices[i].label == choices[i - 1].label) continue;
    const Choice& choice = choices[i];
    forms.recipe.shifts[static_cast<std::size_t>(choice.label)] = static_cast<std::int64_t>(
        choice.newTarget - oldLabels[static_cast<std::size_t>(choice.label)]);
    labelOf.emplace_back(choice.newTarget, choice.label);
  }
  std::sort(labelOf.begin(), labelOf.end());
  // A target between paired ones moved with them: the old address at the
  // same distance from its paired neighbour, when that is an old target
  // whose label is free, is its own.
  std::vector<std::uint64_t> distinct = newTargets;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  if (!distinct.empty() && distinct.back() == kNoLabel) distinct.pop_back();
  {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> guessed;
    const auto labelFree = [&](std::uint64_t address) -> std::optional<std::uint64_t> {
      const auto at = std::lower_bound(oldLabels.begin(), oldLabels.end(), address);
      if (at == oldLabels.end() || *at != address) return std::nullopt;
      const std::size_t label = static_cast<std::size_t>(at - oldLabels.begin());
      if (forms.recipe.shifts[label]) return std::nullopt;
      return label;
    };
    for (const std::uint64_t target : distinct) {
      const auto above = std::lower_bound(labelOf.begin(), labelOf.end(),
                                          std::pair<std::uint64_t, std::uint64_t>{target, 0});
      if (above != labelOf.end() && above->first == target) continue;
      for (const auto neighbour : {above, above == labelOf.begin() ? labelOf.end() : above - 1}) {
        if (neighbour == labelOf.end()) continue;
        const std::uint64_t oldNeighbour = oldLabels[static_cast<std::size_t>(neighbour->second)];
        if (const std::optional<std::uint64_t> label =
                labelFree(oldNeighbour + (target - neighbour->first))) {
          forms.recipe.shifts[static_cast<std::size_t>(*label)] =
              static_cast<std::int64_t>(target - oldLabels[static_cast<std::size_t>(*label)]);
          guessed.emplace_back(target, *label);
          break;
        }
      }
    }
    labelOf.insert(labelOf.end(), guessed.begin(), guessed.end());
    std::sort(labelOf.begin(), labelOf.end());
  }
  // Targets without an old label get new ones, in address order.
  for (const std::uint64_t target : distinct) {
    const auto found = std::lower_bound(labelOf.begin(), labelOf.end(),
                                        std::pair<std::uint64_t, std::uint64_t>{target, 0});
    if (found == labelOf.end() || found->first != target) forms.recipe.added.push_back(target);
  }
  forms.newForm.reserve(newData.size());
  std::size_t index = 0;
  const TransformResult rewritten = RewriteFields(
      newData.size(), newFound->references, ReaderOf(newData),
      [&](std::span<const unsigned char> bytes) {
        forms.newForm.insert(forms.newForm.end(), bytes.begin(), bytes.end());
        return true;
      },
      [&](const Reference& reference, std::uint64_t value) -> std::optional<std::uint64_t> {
        const std::uint64_t target = newTargets[index++];
        if (target == kNoLabel) return value;
        const auto found = std::lower_bound(labelOf.begin(), labelOf.end(),
                                            std::pair<std::uint64_t, std::uint64_t>{target, 0});
        if (found != labelOf.end() && found->first == target) {
          return LabelValue(reference, found->second, nearBound);
        }
        return LabelValue(
            reference,
            oldLabels.size() +
                static_cast<std::uint64_t>(
                    std::lower_bound(forms.recipe.added.begin(), forms.recipe.added.end(), target) -
                    forms.recipe.added.begin()),
            nearBound);
      });
  if (rewritten != TransformResult::kDone) return std::nullopt;
  if (release) release(newData);
  return forms;
}

}  // namespace velmora::package
