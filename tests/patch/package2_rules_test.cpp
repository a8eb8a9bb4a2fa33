// The rules a format-2 reader checks alone, each with a package of a few
// bytes that breaks it: the applier, the dry run and the front door that
// inspect, verify and sign go through must refuse every one alike, with
// nothing touched. Then what only a whole run shows: the planning pass over
// consecutive packages, whole-file targets checked before anything is
// built, the decoder's window limit, and packages rewritten between the
// passes over them.
#include <gtest/gtest.h>

#include <zstd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "applier_fixture.h"
#include "patch/format2/layout.h"
#include "patch/package2_apply.h"
#include "patch/package2_signature.h"
#include "patch/package2_writer.h"
#include "patch/package_check.h"
#include "patch/package_file.h"
#include "patch/section_name.h"
#include "install/game_folder.h"
#include "platform/file.h"

namespace velmora::test {
namespace {

using package::DeltaOp;
using package::DeltaScript;

ByteVector Span(std::string_view text) { return Bytes(text); }

const std::string kOld = "0123456789";

constexpr PackedVersion kNextVersion = PackedVersion::FromParts(1, 2, 7);
constexpr const char* kNextName = "patch1.2.7.vlmr";

// One block of hand-made commands (count, add, literal, command bytes) and
// the ending empty block.
ByteVector Block(std::uint32_t count, const ByteVector& commands, const ByteVector& add = {},
                 const ByteVector& literal = {}) {
  ByteVector out;
  AppendLe32(out, count);
  AppendLe32(out, static_cast<std::uint32_t>(add.size()));
  AppendLe32(out, static_cast<std::uint32_t>(literal.size()));
  AppendLe32(out, static_cast<std::uint32_t>(commands.size()));
  out.insert(out.end(), commands.begin(), commands.end());
  out.insert(out.end(), add.begin(), add.end());
  out.insert(out.end(), literal.begin(), literal.end());
  AppendLe32(out, 0);
  return out;
}

// A DLTA of data/a.dat (kOld) whose new size is newSize, made of blocks.
ByteVector Delta(std::uint64_t newSize, const ByteVector& blocks) {
  return Package2Writer(kVersion)
      .DeltaRaw("data/a.dat", kOld.size(), HashBytes(Span(kOld)), newSize, Hash2{}, blocks)
      .Build();
}

class Package2RulesTest : public ApplierTest {
 protected:
  void SetUp() override {
    ApplierTest::SetUp();
    std::filesystem::create_directories(Game() / "data");
    std::filesystem::create_directories(Game() / "var/kiv");
    PutGameFile("data/a.dat", kOld);
  }

  std::optional<PackageError> ApplyValue(const PackageTarget& target,
                                         const ApplyOptions& options = Unkeyed()) {
    return ApplyPackageFile(target, options, nullptr);
  }

  // The front door's verdict, as verify and sign hold a package to it.
  std::optional<PackageError> FrontDoor(const std::string& name = kName) {
    const std::string path = PackageDir() + name;
    PackageHeaderFields header;
    return CheckPackageContent(path, name, PackageFileFormat(path), {}, std::nullopt, &header);
  }

  std::optional<PackageError> DryRun(const PackageTarget& target, RunPlan* plan) {
    std::vector<PlannedWrite> writes;
    return CheckPackageFile(target, Unkeyed(), plan, &writes, nullptr);
  }

  PackageTarget NextTarget() const { return {kNextName, kNextVersion, PackageDir(), GameDir()}; }
};

// Refused everywhere, on every system.
TEST_F(Package2RulesTest, EveryReaderRuleHasATinyPackageThatBreaksIt) {
  const ByteVector one = Span("1");
  const auto files = [&](std::initializer_list<const char*> names) {
    Package2Writer writer(kVersion);
    for (const char* name : names) writer.File(name, one);
    return writer.Build();
  };
  struct Case {
    const char* label;
    ByteVector package;
  } cases[] = {
      // Names: what the publisher's check refuses, the reader refuses.
      {"':' in a Name (an NTFS stream)", files({"data/a.dat:stream"})},
      {"a last part '.'", files({"data/."})},
      {"a last part of dots and spaces", files({"data/. ."})},
      {"a separator at the end", files({"data/b.dat/"})},
      {"a Name twice", files({"data/b.dat", "data/b.dat"})},
      {"a '.' part is no step", files({"data/./b.dat", "data/b.dat"})},
      {"an empty part is no step", files({"data//b.dat", "data/b.dat"})},
      {"'\\' and '/' are one separator", files({"data\\b.dat", "data/b.dat"})},
      {"a temporary file's name", files({"data/b.dat.vlmr-new"})},
      {"a temporary file's name in capitals", files({"data/b.dat.VLMR-NEW"})},
      {"a temporary file's name as Windows takes it", files({"data/b.dat.vlmr-new. "})},
      {"a Name leaving the folder", files({"data/../../b.dat"})},
      // The range rule of the delta commands (old size 10).
      {"a copy one byte past the old file", Delta(11, Block(1, {1, 0, 11}))},
      {"a copy starting at the old file's end", Delta(1, Block(1, {1, 20, 1}))},
      {"a copy whose end wraps around", Delta(2, Block(1, {1, 1, 2}))},
      {"an add one byte past the old file", Delta(2, Block(1, {2, 18, 2}, {0, 0}))},
      {"an add before the old file", Delta(1, Block(1, {2, 1, 1}, {0}))},
      {"a command of length 0", Delta(1, Block(2, {3, 0, 3, 1}, {}, {'x'}))},
      {"a superfluous zero group in a length", Delta(1, Block(1, {3, 0x81, 0x00}, {}, {'x'}))},
      {"a superfluous zero group in a seek", Delta(1, Block(1, {1, 0x80, 0x00, 1}))},
      {"an eleven-byte number", Delta(1, Block(1, {1, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                                                   0x80, 0x80, 0x80, 0x00, 1}))},
      {"bytes after the terminating tag",
       Package2Writer(kVersion).File("b.dat", one).AfterTerminator(ByteVector{0}).Build()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PutPackage(c.package);
    const TreeSnapshot before = Snapshot(Game());
    const std::optional<PackageError> applied = ApplyValue(Target());
    ASSERT_TRUE(applied);
    EXPECT_EQ(applied->kind, PackageErrorKind::kInvalidSection);
    EXPECT_EQ(Snapshot(Game()), before);
    RunPlan plan;
    const std::optional<PackageError> planned = DryRun(Target(), &plan);
    ASSERT_TRUE(planned);
    EXPECT_EQ(planned->kind, PackageErrorKind::kInvalidSection);
    const std::optional<PackageError> listed = FrontDoor();
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->kind, PackageErrorKind::kInvalidSection);
  }
}

// The ranges at their edges are taken: a copy that ends at the old file's
// end, an add of its last byte.
TEST_F(Package2RulesTest, CommandsUpToTheOldFilesEndAreTaken) {
  DeltaScript script;
  script.commands = {{DeltaOp::kCopy, 0, 10}, {DeltaOp::kAdd, 9, 1}};
  script.addBytes = {1};
  const std::string next = kOld + ":";
  PutPackage(Package2Writer(kVersion).Delta("data/a.dat", Span(kOld), Span(next), script).Build());
  ASSERT_FALSE(ApplyValue(Target()));
  EXPECT_EQ(GameFile("data/a.dat"), next);
}

// Spellings that reach one file only where the system says so: on Windows
// the package is refused before anything is made, elsewhere both files are
// written.
TEST_F(Package2RulesTest, SpellingsOfOneFileOnWindowsAreTwoFilesElsewhere) {
  const bool windows = GameFolder::ThisSystem() == GameFolder::NameSystem::kWindows;
  struct Case {
    std::string first;
    std::string second;
  } cases[] = {
      {"data/b.dat", "data/b.dat."},
      {"data/b.dat", "data/b.dat "},
      {"data/b.dat", "data/b.dat. ."},
      {"data/b.dat", "data/B.DAT"},
      // Cyrillic Zhe, upper and lower case, in the package's code page:
      // UTF-8 here, GBK (the Chinese Windows code page) there.
      {windows ? "data/\xA7\xA8.dat" : "data/\xD0\x96.dat",
       windows ? "data/\xA7\xD8.dat" : "data/\xD0\xB6.dat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second);
    PutPackage(Package2Writer(kVersion).File(c.first, Span("1")).File(c.second, Span("2")).Build());
    const TreeSnapshot before = Snapshot(Game());
    const std::optional<PackageError> error = ApplyValue(Target());
    if (windows) {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->kind, PackageErrorKind::kInvalidSection);
      EXPECT_EQ(Snapshot(Game()), before);
      EXPECT_TRUE(FrontDoor());
    } else {
      EXPECT_FALSE(error);
      EXPECT_EQ(GameFile(c.first), "1");
      EXPECT_EQ(GameFile(c.second), "2");
      EXPECT_FALSE(FrontDoor());
    }
    std::filesystem::remove_all(Game() / "data");
    std::filesystem::create_directories(Game() / "data");
    PutGameFile("data/a.dat", kOld);
  }
}

TEST_F(Package2RulesTest, ThePublishersNameCheckIsTheReadersOnEverySystem) {
  for (const char* name :
       {"a:b", "data/.", "data/ .", "data/a/", "a.dat.vlmr-new", "a.dat.Vlmr-New..", "../a"}) {
    EXPECT_TRUE(CheckSectionName(name)) << name;
  }
  for (const char* name : {"a.dat", "data/...a", "data/a.vlmr-new.dat", "data/.hidden"}) {
    EXPECT_FALSE(CheckSectionName(name)) << name;
  }
}

// A whole file whose target is a folder fails at its rename; the check
// pass refuses it before anything is built, in the run and the dry run.
TEST_F(Package2RulesTest, AWholeFileOverAFolderIsRefusedBeforeAnythingIsBuilt) {
  std::filesystem::create_directories(Game() / "data/folder/inside");
  PutPackage(Package2Writer(kVersion)
                 .File("data/first.dat", Span("1"))
                 .File("data/folder", Span("2"))
                 .Build());
  const TreeSnapshot before = Snapshot(Game());
  const std::optional<PackageError> error = ApplyValue(Target());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, PackageErrorKind::kCannotReplace);
  EXPECT_EQ(error->path, platform::ShownPath(GameDir() + "data/folder"));
  EXPECT_EQ(Snapshot(Game()), before);
  RunPlan plan;
  const std::optional<PackageError> planned = DryRun(Target(), &plan);
  ASSERT_TRUE(planned);
  EXPECT_EQ(planned->kind, PackageErrorKind::kCannotReplace);
}

// Two consecutive packages that each take data/a.dat one version further:
// the dry run plans the second against what the first writes, as the run
// meets it on the disk.
TEST_F(Package2RulesTest, TheDryRunCarriesTheRunsStateFromPackageToPackage) {
  const std::string middle = "0123456789-1.2.6";
  const std::string last = "0123456789-1.2.7";
  PutPackage(Package2Writer(kVersion)
                 .Delta("data/a.dat", Span(kOld), Span(middle), LiteralScript(Span(middle)))
                 .Build());
  PutPackage(Package2Writer(kNextVersion)
                 .Delta("data/a.dat", Span(middle), Span(last), LiteralScript(Span(last)))
                 .File("data/new.dat", Span("n"))
                 .Build(),
             kNextName);
  const TreeSnapshot before = Snapshot(Game());
  RunPlan plan;
  EXPECT_EQ(DryRun(Target(), &plan), std::nullopt);
  EXPECT_EQ(DryRun(NextTarget(), &plan), std::nullopt);
  EXPECT_EQ(Snapshot(Game()), before);
  // Planned alone, the second package meets the old file.
  RunPlan alone;
  const std::optional<PackageError> error = DryRun(NextTarget(), &alone);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, PackageErrorKind::kNotOldVersion);

  // A third package that expects another content is refused by the plan.
  PutPackage(Package2Writer(PackedVersion::FromParts(1, 2, 8))
                 .Delta("data/a.dat", Span(kOld), Span("other"), LiteralScript(Span("other")))
                 .Build(),
             "patch1.2.8.vlmr");
  const std::optional<PackageError> third = DryRun(
      {"patch1.2.8.vlmr", PackedVersion::FromParts(1, 2, 8), PackageDir(), GameDir()}, &plan);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->kind, PackageErrorKind::kNotOldVersion);

  // The run applies the first two.
  EXPECT_FALSE(ApplyValue(Target()));
  EXPECT_FALSE(ApplyValue(NextTarget()));
  EXPECT_EQ(GameFile("data/a.dat"), last);
}

// A format-1 package's file is planned as present (a whole file with its
// content, a patch without), and a format-2 delta of it after a patch is
// left for the run to check.
TEST_F(Package2RulesTest, TheDryRunPlansAcrossBothFormats) {
  const std::string added = "added by format 1";
  PutPackage(PackageWriter(kVersion).Add("data/f1.dat", Bytes(added)).Build());
  PutPackage(Package2Writer(kNextVersion)
                 .Delta("data/f1.dat", Span(added), Span("next"), LiteralScript(Span("next")))
                 .Build(),
             kNextName);
  RunPlan plan;
  EXPECT_EQ(DryRun(Target(), &plan), std::nullopt);
  EXPECT_EQ(DryRun(NextTarget(), &plan), std::nullopt);
  ASSERT_NE(plan.Find("data/f1.dat"), nullptr);
  EXPECT_EQ(plan.Find("data/f1.dat")->size, 4u);
}

// A frame that asks for a window past 2^27 bytes is refused, however small
// the package: memory stays bounded whatever a package says.
TEST_F(Package2RulesTest, AFrameWithAWindowPastTheLimitIsRefused) {
  const ByteVector body = Package2Writer(kVersion).File("data/b.dat", Span("1")).Body();
  const auto compress = [&](int windowLog) {
    const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(),
                                                                    ZSTD_freeCCtx);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, windowLog);
    ByteVector out(ZSTD_compressBound(body.size()) + 64);
    ZSTD_outBuffer target{out.data(), out.size(), 0};
    ZSTD_inBuffer in{body.data(), body.size(), 0};
    // Fed in two calls, the frame does not know its size and so carries
    // the window it was given.
    ZSTD_compressStream2(cctx.get(), &target, &in, ZSTD_e_continue);
    while (ZSTD_compressStream2(cctx.get(), &target, &in, ZSTD_e_end) != 0) {
    }
    out.resize(target.pos);
    return Package2Writer(kVersion).File("data/b.dat", Span("1")).CompressedBody(out).Build();
  };
  PutPackage(compress(package2::kWindowLog));
  EXPECT_FALSE(ApplyValue(Target()));
  EXPECT_EQ(GameFile("data/b.dat"), "1");
  PutPackage(compress(package2::kWindowLog + 1));
  const std::optional<PackageError> error = ApplyValue(Target());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, PackageErrorKind::kZstdFailed);
  EXPECT_TRUE(FrontDoor());
}

// A damaged signature block (its magic there, its length wrong) makes a
// file that does not end where its header says: an applier without keys
// refuses it as no package.
TEST_F(Package2RulesTest, AnUnkeyedApplierRefusesADamagedSignatureBlock) {
  std::array<std::uint8_t, signature::kSeedSize> seed;
  seed.fill(7);
  ByteVector signedPackage =
      Package2Writer(kVersion).File("data/b.dat", Span("1")).BuildSigned(SecretKey::FromSeed(seed));
  // The block's length field, just before its closing magic.
  signedPackage[signedPackage.size() - 12] ^= 1;
  PutPackage(signedPackage);
  const std::optional<PackageError> error = ApplyValue(Target());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, PackageErrorKind::kNotPackage);
  EXPECT_FALSE(std::filesystem::exists(Game() / "data/b.dat"));
}

// Two packages of the same length that differ only in their last section:
// the file is swapped for the other while it is applied.
class RewrittenPackageTest : public Package2RulesTest {
 protected:
  // Random content, so that the compressed body is longer than the
  // decoder's first read and the two bodies agree up to their end.
  ByteVector Package(std::string_view last, const SecretKey* key = nullptr) const {
    std::mt19937 random(5);
    ByteVector content(400000);
    for (auto& byte : content) byte = static_cast<std::uint8_t>(random());
    Package2Writer writer(kVersion);
    writer.File("data/big.dat", content).File("data/b.dat", Span(last));
    return key ? writer.BuildSigned(*key) : writer.Build();
  }

  // Applies what lies at the package's place, putting replacement there
  // once the progress of the first pass reaches atDone.
  std::optional<PackageError> ApplySwapped(const ByteVector& replacement, bool atFirstRead,
                                           const PublisherKeys& keys = PublisherKeys()) {
    bool swapped = false;
    const ApplyOptions options(keys, 0, [&](std::uint64_t done, std::uint64_t total) {
      const bool firstPass = done <= total / 2;
      if (swapped || !firstPass || (!atFirstRead && done < total / 2)) return;
      // Rewritten in place: the applier's open file sees the new bytes.
      // Windows lets no one write a file the applier holds open.
      std::ofstream out(Packages() / kName, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(replacement.data()),
                static_cast<std::streamsize>(replacement.size()));
      swapped = true;
      m_blocked = !out.good();
    });
    const std::optional<PackageError> error = ApplyValue(Target(), options);
    EXPECT_TRUE(swapped);
    return error;
  }
  // The system refused the rewrite.
  bool m_blocked = false;
};

// The package is rewritten after the check pass, with other bytes that say
// the same (a skippable frame at the body's end differs): the build reads
// the body the check kept, not the file, and puts the checked content in
// place. (Where the body cannot be kept and is decoded again, a build from
// other bytes is not placed: DiskApplierTest covers that.)
TEST_F(RewrittenPackageTest, ABuildUsesTheBytesTheCheckRead) {
  const auto package = [](std::uint8_t fill) {
    Package2Writer writer(kVersion);
    writer.File("data/b.dat", Span("1"));
    ByteVector body = CompressZstd(writer.Body(), 3, 1);
    // A skippable frame (RFC 8878): magic, length, bytes the decoder passes over.
    AppendLe32(body, 0x184D2A50);
    AppendLe32(body, 16);
    body.insert(body.end(), 16, fill);
    return writer.CompressedBody(body).Build();
  };
  const ByteVector first = package('a');
  PutPackage(first);
  ASSERT_FALSE(ApplyValue(Target()));
  ASSERT_EQ(GameFile("data/b.dat"), "1");
  std::filesystem::remove(Game() / "data/b.dat");
  const std::optional<PackageError> error = ApplySwapped(package('b'), false);
  if (m_blocked) GTEST_SKIP() << "the system lets no one rewrite a package being applied";
  EXPECT_FALSE(error);
  EXPECT_EQ(GameFile("data/b.dat"), "1");
  // Only the package is left in its folder.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(Packages())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{kName});
}

// The check pass reads other bytes than the signature covered: a keyed
// applier refuses the package for its signature.
TEST_F(RewrittenPackageTest, ACheckOfOtherBytesThanTheSignedOnesIsRefused) {
  std::array<std::uint8_t, signature::kSeedSize> seed;
  seed.fill(9);
  const SecretKey key = SecretKey::FromSeed(seed);
  const ByteVector first = Package("1", &key);
  const ByteVector second = Package("2", &key);
  ASSERT_EQ(first.size(), second.size());
  PutPackage(first);
  const std::optional<PackageError> error =
      ApplySwapped(second, true, PublisherKeys{{key.Public()}});
  if (m_blocked) GTEST_SKIP() << "the system lets no one rewrite a package being applied";
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, PackageErrorKind::kNoValidSignature);
  EXPECT_FALSE(std::filesystem::exists(Game() / "data/b.dat"));
}

}  // namespace
}  // namespace velmora::test
