// The matcher against the one expansion rule: every script it makes must
// rebuild the new content exactly, and the kinds of change it exists for
// (moved code with shifted addresses, insertions, deletions) must come out
// mostly as old bytes rather than new ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "patch/chunk_diff.h"
#include "patch/delta_match.h"
#include "patch/delta_script.h"

namespace velmora::package {
namespace {

using Bytes = std::vector<unsigned char>;

// The standard fixes the output of mt19937 for a given seed, so a failing case can be repeated on
// any machine. The cast keeps the low 8 bits of each number.
Bytes Random(std::size_t size, std::uint32_t seed) {
  std::mt19937 generator(seed);
  Bytes bytes(size);
  for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(generator());
  return bytes;
}

// Code-like content: few distinct words, so that matches are ambiguous.
Bytes Words(std::size_t size, std::uint32_t seed) {
  std::mt19937 generator(seed);
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; i += 4) {
    // Six random bits are spread over four bytes by shifting: word 45 becomes 45, 11, 2, 0. The
    // fourth byte is therefore always 0, and the same four bytes recur throughout the content.
    const std::uint32_t word = generator() % 64;
    for (std::size_t k = 0; k < 4 && i + k < size; ++k)
      bytes[i + k] = static_cast<unsigned char>(word >> (k * 2));
  }
  return bytes;
}

// A rebuild: every stride-th byte (an address) moves up by one, a block is
// inserted and one is dropped.
Bytes Rebuilt(const Bytes& old, std::size_t stride, std::uint32_t seed) {
  // Works on a copy in a fixed order: bump, insert, erase. For 20000 bytes the 300 new ones go in
  // at 6666, then 500 are dropped at 13533 of the 20300, which leaves 19800.
  Bytes changed = old;
  // A byte of 255 wraps to 0, which is still a difference of one modulo 256, the arithmetic that
  // ADD uses.
  for (std::size_t i = 0; i < changed.size(); i += stride) ++changed[i];
  const Bytes inserted = Random(300, seed);
  changed.insert(changed.begin() + static_cast<std::ptrdiff_t>(changed.size() / 3),
                 inserted.begin(), inserted.end());
  // Taken after the insertion, which may move the storage and make earlier iterators invalid.
  const auto cut = changed.begin() + static_cast<std::ptrdiff_t>(changed.size() * 2 / 3);
  // The minimum keeps the erase within short contents, where fewer than 500 bytes follow the cut.
  changed.erase(cut, cut + std::min<std::ptrdiff_t>(500, changed.end() - cut));
  return changed;
}

// Adds up how many bytes of the new content the commands of one kind produce.
std::uint64_t Total(const DeltaScript& script, DeltaOp op) {
  std::uint64_t total = 0;
  for (const DeltaCommand& command : script.commands) {
    if (command.op == op) total += command.length;
  }
  return total;
}

// Holds functions rather than contents, so the bytes are built when the test runs and not when it
// is registered. make receives the old content, so that the new one can be derived from it.
struct RoundTripCase {
  std::string name;
  std::function<Bytes()> old;
  std::function<Bytes(const Bytes&)> make;
};

class DeltaMatchRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(DeltaMatchRoundTrip, ExpandsToTheNewContentOnAnyThreadsAndWindows) {
  const Bytes old = GetParam().old();
  const Bytes changed = GetParam().make(old);
  // One thread and the default window size give the script that the run with eight threads is
  // compared with further down.
  const DeltaScript reference = MatchDelta(old, changed, {.threads = 1});
  ASSERT_EQ(ExpandDelta(old, reference), changed);
  // Window sizes 97 and 1 put window edges in the middle of matches, at size 1 after every byte.
  // The scripts may differ from the reference there, so these runs are checked by what they expand
  // to.
  for (const DeltaMatchOptions& options :
       {DeltaMatchOptions{.threads = 4}, DeltaMatchOptions{.threads = 3, .windowSize = 97},
        DeltaMatchOptions{.threads = 1, .windowSize = 1}}) {
    const DeltaScript script = MatchDelta(old, changed, options);
    EXPECT_EQ(ExpandDelta(old, script), changed) << options.threads << " " << options.windowSize;
    // Expansion refuses a command of length zero, so the matcher must not emit one.
    for (const DeltaCommand& command : script.commands) EXPECT_NE(command.length, 0u);
  }
  // The same windows give the same script, whatever the threads.
  const DeltaScript many = MatchDelta(old, changed, {.threads = 8});
  // Compared part by part, commands and both byte streams, so a failure shows which of them
  // differs.
  EXPECT_EQ(many.commands, reference.commands);
  EXPECT_EQ(many.addBytes, reference.addBytes);
  EXPECT_EQ(many.literalBytes, reference.literalBytes);
}

// The name of each case becomes part of the test's name, so it must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Contents, DeltaMatchRoundTrip,
    testing::Values(
        RoundTripCase{"BothEmpty", [] { return Bytes{}; }, [](const Bytes&) { return Bytes{}; }},
        RoundTripCase{"OldEmpty", [] { return Bytes{}; },
                      [](const Bytes&) { return Random(1000, 1); }},
        RoundTripCase{"NewEmpty", [] { return Random(1000, 2); },
                      [](const Bytes&) { return Bytes{}; }},
        RoundTripCase{"OneByteEach", [] { return Bytes{7}; },
                      [](const Bytes&) { return Bytes{9}; }},
        RoundTripCase{"Identical", [] { return Random(5000, 3); },
                      [](const Bytes& old) { return old; }},
        RoundTripCase{"Unrelated", [] { return Random(5000, 4); },
                      [](const Bytes&) { return Random(7000, 5); }},
        RoundTripCase{"Rebuilt", [] { return Random(20000, 6); },
                      [](const Bytes& old) { return Rebuilt(old, 50, 7); }},
        RoundTripCase{"RebuiltWords", [] { return Words(20000, 8); },
                      [](const Bytes& old) { return Rebuilt(old, 37, 9); }},
        RoundTripCase{"Shrunk", [] { return Random(9000, 10); },
                      [](const Bytes& old) { return Bytes(old.begin() + 4000, old.end() - 10); }},
        RoundTripCase{"Repeated", [] { return Random(3000, 11); },
                      [](const Bytes& old) {
                        // The old content forwards, backwards and forwards again: the outer parts
                        // can both come from the same old bytes, while the middle has no long
                        // match.
                        Bytes twice = old;
                        twice.insert(twice.end(), old.rbegin(), old.rend());
                        twice.insert(twice.end(), old.begin(), old.end());
                        return twice;
                      }},
        RoundTripCase{"Zeros", [] { return Bytes(10000, 0); },
                      [](const Bytes&) {
                        // Any old offset matches a run of zeros equally well, and the new content
                        // is three times as long as the old, so one pass over the old bytes cannot
                        // cover it. The single 1 interrupts the run.
                        Bytes zeros(30000, 0);
                        zeros[12345] = 1;
                        return zeros;
                      }},
        RoundTripCase{"SwappedHalves", [] { return Random(8000, 12); },
                      [](const Bytes& old) {
                        // Both halves exist in the old content but in the other order, so the old
                        // offsets have to jump back once.
                        Bytes swapped(old.begin() + 4000, old.end());
                        swapped.insert(swapped.end(), old.begin(), old.begin() + 4000);
                        return swapped;
                      }}),
    [](const testing::TestParamInfo<RoundTripCase>& info) { return info.param.name; });

TEST(DeltaMatch, TakesARebuildMostlyFromTheOldContent) {
  // At stride 64 the rebuild bumps 3125 bytes of the 200000, far apart enough that long regions
  // still line up around them.
  const Bytes old = Random(200000, 20);
  const Bytes changed = Rebuilt(old, 64, 21);
  const DeltaScript script = MatchDelta(old, changed);
  ASSERT_EQ(ExpandDelta(old, script), changed);
  // The 300 inserted bytes are new; the moved addresses are ADD bytes.
  EXPECT_LT(script.literalBytes.size(), 400u);
  // The new content is 200000 + 300 - 500 = 199800 bytes, so more than 199400 of them must come
  // from old bytes, copied or adjusted.
  EXPECT_GT(Total(script, DeltaOp::kCopy) + Total(script, DeltaOp::kAdd), changed.size() - 400);
  std::size_t nonZero = 0;
  for (unsigned char byte : script.addBytes) nonZero += byte != 0;
  // An ADD byte is non-zero where old and new differ. The bumped addresses account for about
  // 199800 / 64 = 3121, and 100 more are allowed for chance matches at the edges.
  EXPECT_LT(nonZero, changed.size() / 64 + 100);
}

TEST(DeltaMatch, CopiesAnUnchangedFileWhole) {
  const Bytes old = Random(100000, 22);
  // The window is larger than the 100000 bytes, so the whole file is searched as one window and a
  // single command can cover it.
  const DeltaScript script = MatchDelta(old, old, {.windowSize = 1 << 20});
  ASSERT_EQ(script.commands.size(), 1u);
  EXPECT_EQ(script.commands[0], (DeltaCommand{DeltaOp::kCopy, 0, old.size()}));
  EXPECT_TRUE(script.addBytes.empty());
  EXPECT_TRUE(script.literalBytes.empty());
}

// A change in place is its runs, without a suffix sort: nearby changes are
// one literal, and a file that changed too much or in size is left to the
// matcher.
TEST(DeltaMatch, AChangeInPlaceIsItsChangedRuns) {
  const Bytes old = Random(100000, 23);
  Bytes changed = old;
  for (const std::size_t at : {10u, 14u, 50000u, 99999u}) changed[at] ^= 0xFF;
  const std::optional<DeltaScript> script = InPlaceDelta(old, changed);
  ASSERT_TRUE(script.has_value());
  const std::vector<DeltaCommand> expected = {
      {DeltaOp::kCopy, 0, 10},   {DeltaOp::kLiteral, 0, 5},      {DeltaOp::kCopy, 15, 49985},
      {DeltaOp::kLiteral, 0, 1}, {DeltaOp::kCopy, 50001, 49998}, {DeltaOp::kLiteral, 0, 1}};
  EXPECT_EQ(script->commands, expected);
  EXPECT_EQ(script->literalBytes.size(), 7u);
  EXPECT_EQ(ExpandDelta(old, *script), std::optional<Bytes>(changed));
  Bytes shifted(old.begin() + 1, old.end());
  shifted.push_back(0);
  EXPECT_FALSE(InPlaceDelta(old, shifted).has_value());
  EXPECT_FALSE(InPlaceDelta(old, Bytes(old.begin(), old.end() - 1)).has_value());
}

// Its literals are the runs of format 1's chunk list, joined by the same
// rule (runs at most 8 unchanged bytes apart are one), wherever they fall.
TEST(DeltaMatch, AChangeInPlaceHoldsTheRunsOfFormatOnesChunkList) {
  const Bytes old = Random(20000, 5);
  for (const std::vector<std::size_t>& changed : std::vector<std::vector<std::size_t>>{
           {0}, {19999}, {100, 108}, {100, 109}, {100, 110}, {0, 1, 2, 3, 5000, 5009, 19991}}) {
    Bytes now = old;
    for (const std::size_t at : changed) now[at] ^= 0x40;
    const std::optional<DeltaScript> script = InPlaceDelta(old, now);
    ASSERT_TRUE(script.has_value());
    std::vector<std::pair<std::size_t, std::size_t>> literals;
    std::size_t at = 0;
    for (const DeltaCommand& command : script->commands) {
      if (command.op == DeltaOp::kLiteral) literals.emplace_back(at, command.length);
      at += command.length;
    }
    std::vector<std::pair<std::size_t, std::size_t>> chunks;
    for (const ChangedSpan& span : FindChangedSpans(old, now))
      chunks.emplace_back(span.offset, span.length);
    EXPECT_EQ(literals, chunks) << ::testing::PrintToString(changed);
    EXPECT_EQ(ExpandDelta(old, *script), std::optional<Bytes>(now));
  }
}

// A piece of the old content, wherever it lies (the last byte's suffix
// sorts apart from the others), is found as one aligned region at its
// offset: exact, so its add bytes are all zero.
TEST(DeltaMatch, FindsAPieceOfTheOldContentWhereItLies) {
  // The pieces touch both ends of the old content: 9800 + 200 and 7000 + 3000 both stop at its
  // last byte.
  const Bytes old = Random(10000, 23);
  for (const auto& [offset, length] : std::vector<std::pair<std::size_t, std::size_t>>{
           {0, 200}, {4321, 200}, {9800, 200}, {0, 3000}, {5000, 3000}, {7000, 3000}}) {
    const Bytes piece(old.begin() + static_cast<std::ptrdiff_t>(offset),
                      old.begin() + static_cast<std::ptrdiff_t>(offset + length));
    const DeltaScript script = MatchDelta(old, piece);
    // Fatal, because the lines below read the first command.
    ASSERT_EQ(script.commands.size(), 1u) << offset << " " << length;
    EXPECT_EQ(script.commands[0].oldOffset, offset);
    EXPECT_EQ(script.commands[0].length, length);
    // The kind of command is left open: a copy has no add bytes and passes as well as an ADD whose
    // bytes are all zero.
    EXPECT_TRUE(std::all_of(script.addBytes.begin(), script.addBytes.end(),
                            [](unsigned char byte) { return byte == 0; }));
    EXPECT_TRUE(script.literalBytes.empty());
  }
}

TEST(DeltaMatch, ReportsProgressUpToTheNewSize) {
  const Bytes old = Random(5000, 24);
  const Bytes changed = Rebuilt(old, 40, 25);
  std::vector<std::uint64_t> done;
  const DeltaScript script =
      MatchDelta(old, changed,
                 {.threads = 3,
                  .windowSize = 512,
                  .progress = [&](std::uint64_t searched, std::uint64_t total) {
                    EXPECT_EQ(total, changed.size());
                    done.push_back(searched);
                  }});
  EXPECT_EQ(ExpandDelta(old, script), changed);
  // One report per window, rounded up: the new content is 4800 bytes, which makes nine full
  // windows of 512 and a tenth of 192.
  ASSERT_EQ(done.size(), (changed.size() + 511) / 512);
  // Holds with three threads too, so the reported position must not go back when windows finish
  // out of order.
  EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
  EXPECT_EQ(done.back(), changed.size());
}

// Within a bound too small for the old content's suffix array, the old
// content is matched in windows, one array at a time: the script still
// rebuilds the new content, and content that moved further than a window
// (here a block of a quarter of the file, moved to its end) is found
// through the anchors rather than sent as new bytes.
TEST(DeltaMatch, MatchesInWindowsOfTheOldContentWithinItsBound) {
  const Bytes old = Random(3 << 20, 30);
  Bytes changed = Rebuilt(old, 64, 31);
  const auto from = changed.begin() + (256 << 10);
  const Bytes moved(from, from + (768 << 10));
  changed.erase(from, from + (768 << 10));
  changed.insert(changed.end(), moved.begin(), moved.end());

  EXPECT_FALSE(OldWindowBytes(old.size(), 0).has_value());
  EXPECT_FALSE(OldWindowBytes(old.size(), 64 << 20).has_value());
  EXPECT_EQ(OldWindowBytes(old.size(), 1), std::optional<std::size_t>(kSmallestOldWindow));
  EXPECT_EQ(OldWindowBytes(1000, 1), std::nullopt);  // below the smallest window
  const std::optional<std::size_t> window = OldWindowBytes(old.size(), 4 << 20);
  ASSERT_TRUE(window.has_value());
  EXPECT_LE(*window * 4, std::size_t{4} << 20);

  for (const std::uint64_t bound : {std::uint64_t{1}, std::uint64_t{6} << 20}) {
    SCOPED_TRACE(bound);
    std::vector<MatchPhase> phases;
    const DeltaScript script =
        MatchDelta(old, changed,
                   {.threads = 3,
                    .phase = [&](MatchPhase phase) { phases.push_back(phase); },
                    .indexMemory = bound});
    ASSERT_EQ(ExpandDelta(old, script), changed);
    EXPECT_EQ(phases, (std::vector<MatchPhase>{MatchPhase::kSorting, MatchPhase::kMatching}));
    EXPECT_LT(script.literalBytes.size(), changed.size() / 50);
    // The same on one thread: the windows' scripts are joined in their
    // order, whichever thread finished which first.
    const DeltaScript single = MatchDelta(old, changed, {.threads = 1, .indexMemory = bound});
    EXPECT_EQ(single.commands, script.commands);
    EXPECT_EQ(single.addBytes, script.addBytes);
    EXPECT_EQ(single.literalBytes, script.literalBytes);
  }
}

// Scripts that break the rule, each refused before anything is written.
struct BadScriptCase {
  std::string name;
  DeltaScript script;
};

class DeltaExpandRefuses : public testing::TestWithParam<BadScriptCase> {};

TEST_P(DeltaExpandRefuses, AnInvalidScript) {
  const Bytes old = Random(100, 30);
  // The same script goes through the size calculation, the in-memory expansion and the streaming
  // one, and all three must refuse it.
  EXPECT_EQ(DeltaNewSize(GetParam().script, old.size()), std::nullopt);
  EXPECT_EQ(ExpandDelta(old, GetParam().script), std::nullopt);
  bool touched = false;
  const auto result = ExpandDelta(
      GetParam().script, old.size(),
      [&](std::uint64_t, std::span<unsigned char>) { return touched = true; },
      [&](std::span<const unsigned char>) { return touched = true; });
  EXPECT_EQ(result, DeltaExpandResult::kInvalidScript);
  EXPECT_FALSE(touched);
}

// The largest 64-bit value, for sums that wrap: kHuge + 2 is 1, which would pass a plain
// comparison with the old size, and 100 + kHuge is 99.
constexpr std::uint64_t kHuge = ~std::uint64_t{0};

// The fields are the commands, the add bytes and the literal bytes, in that order, against an old
// content of 100 bytes. A copy at 50 of 51 bytes ends at 101, one too far. The two byte streams
// must be used up exactly, so both a missing and a spare byte are refused.
INSTANTIATE_TEST_SUITE_P(
    Scripts, DeltaExpandRefuses,
    testing::Values(BadScriptCase{"EmptyCopy", {{{DeltaOp::kCopy, 0, 0}}, {}, {}}},
                    BadScriptCase{"EmptyLiteral", {{{DeltaOp::kLiteral, 0, 0}}, {}, {}}},
                    BadScriptCase{"CopyPastTheEnd", {{{DeltaOp::kCopy, 50, 51}}, {}, {}}},
                    BadScriptCase{"CopyStartingPastTheEnd", {{{DeltaOp::kCopy, 101, 1}}, {}, {}}},
                    BadScriptCase{"CopyWrappingAround", {{{DeltaOp::kCopy, kHuge, 2}}, {}, {}}},
                    BadScriptCase{"AddPastTheEnd", {{{DeltaOp::kAdd, 99, 2}}, {1, 2}, {}}},
                    BadScriptCase{"AddStreamShort", {{{DeltaOp::kAdd, 0, 3}}, {1, 2}, {}}},
                    BadScriptCase{"AddStreamLeftOver", {{{DeltaOp::kAdd, 0, 1}}, {1, 2}, {}}},
                    BadScriptCase{"LiteralStreamShort", {{{DeltaOp::kLiteral, 0, 3}}, {}, {1, 2}}},
                    BadScriptCase{"LiteralStreamLeftOver", {{{DeltaOp::kCopy, 0, 1}}, {}, {1}}},
                    BadScriptCase{"UnknownKind", {{{static_cast<DeltaOp>(4), 0, 1}}, {}, {}}},
                    BadScriptCase{
                        "TotalOverflows",
                        {{{DeltaOp::kCopy, 0, 100}, {DeltaOp::kLiteral, 0, kHuge}}, {}, {}}}),
    [](const testing::TestParamInfo<BadScriptCase>& info) { return info.param.name; });

TEST(DeltaExpand, AddsModulo256AndReadsAtTheCommandsOffsets) {
  // The value 250 at offset 3 plus the add byte 10 is 260, which is 4 modulo 256. The copy then
  // goes back to offset 0: offsets count from the start of the old content, not from where the
  // last command stopped.
  const Bytes old = {10, 20, 30, 250, 40};
  const DeltaScript script{
      {{DeltaOp::kAdd, 3, 1}, {DeltaOp::kLiteral, 0, 2}, {DeltaOp::kCopy, 0, 2}}, {10}, {'a', 'b'}};
  EXPECT_EQ(DeltaNewSize(script, old.size()), 5u);
  EXPECT_EQ(ExpandDelta(old, script), (Bytes{4, 'a', 'b', 10, 20}));
}

TEST(DeltaExpand, StopsAtAFailedReadOrWrite) {
  const Bytes old = Random(100, 31);
  // A valid script, so the failures below come from the callbacks alone. The literal comes first
  // and needs no old bytes.
  const DeltaScript script{{{DeltaOp::kLiteral, 0, 1}, {DeltaOp::kCopy, 0, 100}}, {}, {1}};
  int writes = 0;
  EXPECT_EQ(ExpandDelta(
                script, old.size(), [](std::uint64_t, std::span<unsigned char>) { return false; },
                [&](std::span<const unsigned char>) { return ++writes, true; }),
            DeltaExpandResult::kReadFailed);
  // The literal was written before the copy's read failed, so output already handed over is not
  // held back until the whole expansion succeeds.
  EXPECT_EQ(writes, 1);
  // Now reading works and the very first write is refused, which has to be told apart from a
  // failed read.
  EXPECT_EQ(ExpandDelta(
                script, old.size(), [](std::uint64_t, std::span<unsigned char>) { return true; },
                [](std::span<const unsigned char>) { return false; }),
            DeltaExpandResult::kWriteFailed);
}

}  // namespace
}  // namespace velmora::package
