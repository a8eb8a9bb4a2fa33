// velmora-patch publish RELEASE_DIR --key SECRET_FILE [--game ID]
//                       [--expires DAYS] [--mirror URL]... [PACKAGE...]:
// keeps a release folder that any static web server serves as it is. The
// packages given are checked (signed by this key, named and numbered as the
// updater expects, consecutive with what the folder lists) and copied in;
// then the feed (docs/feed.md) is written anew with the next serial and a
// new expiry. With no package it only signs the feed again. The packages
// are in place before the feed that lists them, so a server never offers a
// package it does not hold yet.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <limits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "commands.h"
#include "console/console_text.h"
#include "feed/feed.h"
#include "keys/key_files.h"
#include "options.h"
#include "console/output.h"
#include "inspect_verify.h"
#include "patch/format2/layout.h"
#include "patch/format2/reader.h"
#include "patch/format1/layout.h"
#include "patch/format1/reader.h"
#include "platform/file.h"
#include "publish/publish.h"
#include "publish/updater_refusal.h"
#include "install/release_folder.h"
#include "platform/processors.h"
#include "publish/publish_trees.h"

namespace velmora::tool {

namespace {

// The game identity of a build that names none: the product's own name.
constexpr const char* kDefaultGame = "velmora";
// The help text of --expires in kPublishOptions repeats this number by hand, so the two must
// change together.
constexpr std::int64_t kDefaultExpiryDays = 7;
// Also keeps the expiry sum in RunPublish small: 3660 days are 316,224,000 seconds, far inside 64
// bits.
constexpr std::int64_t kMaxExpiryDays = 3660;

// Takes seconds since 1970 and drops the odd seconds: 90,000 is day 1 with 3,600 seconds left, so
// "1970-01-02 01:00 UTC".
std::string UtcText(std::int64_t seconds) {
  using namespace std::chrono;
  const sys_seconds time{std::chrono::seconds(seconds)};
  // floor rounds towards the earlier day even before 1970, so the time left over for the clock is
  // never negative.
  const sys_days day = floor<days>(time);
  const year_month_day date(day);
  const hh_mm_ss clock(time - day);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02ld:%02ld UTC", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long>(clock.hours().count()),
                static_cast<long>(clock.minutes().count()));
  return text;
}

// The entry of the package at path, checked as an updater with this key
// alone would check it. Throws std::runtime_error saying what is wrong.
FeedPackage CheckedPackage(const std::string& path, const PublicKey& key) {
  // Only the last part of the path counts: it gives the version, goes into the feed and becomes
  // the file's name in the release folder.
  const std::string name = Utf8FromPath(PathFromUtf8(path).filename());
  FeedPackage package;
  if (!VersionFromPackageFileName(name, &package.version)) {
    throw std::runtime_error("'" + Shown(path) +
                             "' is not named patchX.Y.Z.vlmr, as the updater looks for it");
  }
  package.file = name;
  // A set of this one key, so a package that another publisher signed does not come out as kValid.
  const PublisherKeys keys({key});
  if (IsPackage2File(path)) {
    package.format = 2;
    const Verification verdict = Package2Verdict(path, keys);
    if (verdict.verdict != Verdict::kValid) {
      throw std::runtime_error("'" + Shown(path) + "': " + VerdictText(verdict));
    }
  } else {
    package.format = 1;
    const SignedPackageRead read = ReadSignedPackage(path, keys);
    // A failed read is reported with the system's reason first, since a verdict on half a file
    // would mislead.
    if (!read.complete) {
      throw std::runtime_error("cannot read '" + Shown(path) +
                               "': " + platform::SystemErrorText(read.system));
    }
    // The image is tested together with the verdict because the refusal check below dereferences
    // it.
    if (read.verification.verdict != Verdict::kValid || !read.image) {
      throw std::runtime_error("'" + Shown(path) + "': " + VerdictText(read.verification));
    }
    // Judged on the signed bytes alone, without what follows them in the file. A good signature is
    // not enough: a package can be signed and still be one that updaters turn down.
    if (const std::optional<std::string> refusal =
            UpdaterRefusal(path, read.image->File().first(read.verification.signedLength))) {
      throw std::runtime_error("'" + Shown(path) + "': every updater would refuse it: " + *refusal);
    }
  }
  // Size and hash come from one buffer, so they agree with each other. Both cover the whole file,
  // signature included, because that is what is copied into the folder.
  const std::vector<std::uint8_t> bytes = ReadWholeFile(PathFromUtf8(path));
  package.size = bytes.size();
  FeedHasher hasher;
  hasher.Add(bytes.data(), bytes.size());
  package.blake2b = hasher.Finish();
  return package;
}

// Expects the closing slash that RunPublish adds beforehand. The scheme is tested first, so back()
// is not reached for an empty string. Blanks, line breaks, quotes and backslashes are refused
// anywhere in the address.
bool IsMirrorAddress(const std::string& url) {
  const bool web = url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
  return web && url.back() == '/' && url.find_first_of(" \t\r\n\"\\") == std::string::npos;
}

}  // namespace

constexpr OptionSpec kPublishOptions[] = {
    {.name = "--key",
     .kind = OptionKind::kValue,
     .needs = "a SECRET_FILE",
     .operand = "SECRET_FILE",
     .help = "sign the feed and manifests; packages must be signed by it",
     .shown = OptionShown::kRequired},
    {.name = "--game",
     .kind = OptionKind::kValue,
     .needs = "a game ID",
     .operand = "ID",
     .help = "the game the feed is for (default: velmora)"},
    {.name = "--expires",
     .kind = OptionKind::kValue,
     .needs = "a number of DAYS",
     .operand = "DAYS",
     .help = "the feed holds for DAYS days (default: 7)"},
    {.name = "--mirror",
     .kind = OptionKind::kRepeated,
     .needs = "a base URL",
     .operand = "URL",
     .help = "another address of the folder; once for each"},
    {.name = "--tree",
     .kind = OptionKind::kRepeated,
     .needs = "a game tree DIR",
     .operand = "DIR",
     .help = "add this tree's manifest and store; once per tree"},
};

const CommandSpec kPublishCommand{.name = "publish",
                                  .run = RunPublish,
                                  .operands = "RELEASE_DIR",
                                  .options = kPublishOptions,
                                  .trailing = "[PACKAGE...]"};

// Works in a fixed order: arguments, key, existing feed, checks of the packages, copies, trees,
// and the feed last. Problems found here return 1 or a usage error, while exceptions from helpers
// such as CheckedPackage pass through to the caller.
int RunPublish(const Args& args) {
  ReadOptions options;
  if (auto problem = ReadCommandLine(kPublishCommand, args, &options)) {
    return UsageError(*problem);
  }
  const std::vector<std::string>& positional = options.Positional();
  if (positional.empty()) return UsageError("'publish' takes a RELEASE_DIR");
  const std::optional<std::string> keyFile = options.Value("--key");
  if (!keyFile) return UsageError("'publish' needs --key SECRET_FILE");
  std::int64_t expiryDays = kDefaultExpiryDays;
  if (const std::optional<std::string> text = options.Value("--expires")) {
    std::size_t end = 0;
    long long days = 0;
    try {
      days = std::stoll(*text, &end);
    } catch (const std::exception&) {
      end = 0;
    }
    // The whole text must be the number: "7d" stops at end 1 of 2 and is refused. Empty text
    // throws and leaves end equal to its size of 0, so there it is days, still 0, that refuses it.
    if (end != text->size() || days < 1 || days > kMaxExpiryDays) {
      return UsageError("'--expires' needs a number of DAYS from 1 to " +
                        std::to_string(kMaxExpiryDays));
    }
    expiryDays = days;
  }
  std::vector<std::string> mirrors = options.Values("--mirror");
  for (std::string& mirror : mirrors) {
    // An empty address is left empty, for IsMirrorAddress to refuse; adding a slash would hide
    // what was given.
    if (!mirror.empty() && mirror.back() != '/') mirror += '/';
    if (!IsMirrorAddress(mirror)) {
      return UsageError("'--mirror' needs http:// or https:// addresses, not '" + mirror + "'");
    }
  }
  const std::optional<std::string> gameOption = options.Value("--game");
  if (gameOption && gameOption->empty()) return UsageError("'--game' needs a game ID");

  const std::filesystem::path releaseDir = PathFromUtf8(positional.front());
  // The first operand is known to exist by now, so begin() + 1 is at most end(); with no packages
  // the list is empty.
  const std::vector<std::string> packages(positional.begin() + 1, positional.end());
  const SecretKey key = LoadSecretKey(*keyFile);
  const PublicKey publicKey = key.Public();

  std::error_code error;
  std::filesystem::create_directories(releaseDir, error);
  // Tests the outcome instead of the error code, which covers a folder that was there before as
  // well as a plain file in its place.
  if (!std::filesystem::is_directory(releaseDir)) {
    PrintDiagnostic("publish: cannot make the folder '" + Shown(positional.front()) + "'");
    return 1;
  }
  const std::filesystem::path feedPath = releaseDir / std::string(feed::kFileName);

  // What the folder lists already, as this key signed it.
  Feed release;
  // The default holds only for a folder without a feed; an existing feed replaces this whole value
  // below.
  release.game = gameOption.value_or(kDefaultGame);
  if (std::filesystem::exists(feedPath, error)) {
    const std::vector<std::uint8_t> old = ReadWholeFile(feedPath);
    std::string problem;
    const std::optional<Feed> own = ReadOwnFeed(old, &problem);
    if (!own) {
      PrintDiagnostic("publish: '" + Shown(Utf8FromPath(feedPath)) + "' is no feed: " + problem);
      return 1;
    }
    // The feed's own game is passed in, so a differing --game is left to the clearer message
    // below.
    const FeedReading check = ReadFeed(old, PublisherKeys({publicKey}),
                                       {own->game, std::numeric_limits<std::int64_t>::min(), 0});
    // Only a foreign or broken signature stops the run. Other refusals are let through, since this
    // run writes the feed anew anyway.
    if (check.refusal == FeedRefusal::kUnknownKey || check.refusal == FeedRefusal::kBadSignature) {
      PrintDiagnostic("publish: the feed in '" + Shown(positional.front()) +
                      "' is not signed by this key: " + check.detail);
      return 1;
    }
    // Without --game the folder's own game stays, even where it is not the default.
    if (gameOption && *gameOption != own->game) {
      PrintDiagnostic("publish: the folder is the release of '" + Shown(own->game) + "', not of '" +
                      Shown(*gameOption) + "'");
      return 1;
    }
    // Takes over the serial, mirrors, packages and manifests, so whatever this run does not change
    // is signed again as it was.
    release = *own;
  }
  // Given mirrors replace the old list as a whole; to add one, the earlier ones must be named
  // again.
  if (options.Has("--mirror")) release.mirrors = mirrors;

  // Checked in full before anything is copied: a bad package leaves the
  // folder as it was.
  std::vector<std::pair<std::string, FeedPackage>> added;
  for (const std::string& path : packages)
    added.emplace_back(path, CheckedPackage(path, publicKey));
  // Packages may be given in any order: builds 6 and 5 become 5 and 6, which the check for
  // consecutive builds below relies on.
  std::sort(added.begin(), added.end(), [](const auto& a, const auto& b) {
    return a.second.version.Value() < b.second.version.Value();
  });
  // A working copy that grows with each accepted package, while release.packages still answers
  // what was listed before this run. A new version given twice is therefore not found there, and
  // the second one fails as not following the first.
  std::vector<FeedPackage> listed = release.packages;
  for (const auto& [path, package] : added) {
    if (const FeedPackage* same = release.Find(package.version)) {
      // The same bytes again are no error. Only the listing is skipped: the copy loop below still
      // visits the package, so a file lost from the folder is put back.
      if (same->blake2b == package.blake2b && same->size == package.size) continue;
      PrintDiagnostic("publish: the folder lists another " + package.file +
                      " already; a published version never changes");
      return 1;
    }
    if (!listed.empty()) {
      // After 1.2.5 only 1.2.6 is accepted; 1.2.7 and 1.3.0 are both refused. An empty list has no
      // last package, so it may begin at any version.
      const PackedVersion last = listed.back().version;
      if (package.version.Major() != last.Major() || package.version.Minor() != last.Minor() ||
          package.version.Build() != last.Build() + 1) {
        PrintDiagnostic("publish: " + package.file + " does not follow " + listed.back().file +
                        ", the last package the folder lists");
        return 1;
      }
    }
    listed.push_back(package);
  }

  for (const auto& [path, package] : added) {
    const std::filesystem::path target = releaseDir / package.file;
    const std::vector<std::uint8_t> bytes = ReadWholeFile(PathFromUtf8(path));
    std::filesystem::path source = std::filesystem::absolute(PathFromUtf8(path), error);
    // A package that already lies in the release folder is not written over itself. Where the
    // target does not exist yet this is false, and the copy goes ahead.
    if (std::filesystem::equivalent(source, target, error)) continue;
    WriteFileAtomically(target, bytes);
    PrintResult("published " + Shown(package.file));
  }
  // Belongs between the last copy and the feed, so that the new files' directory entries are
  // settled before a feed names them.
  platform::SyncDirectory(Utf8FromPath(releaseDir));

  // The whole trees: their store pieces and manifests are in place before
  // the feed that lists them, as the packages are.
  if (const std::vector<std::string> trees = options.Values("--tree"); !trees.empty()) {
    TreePublishOptions treeOptions;
    // Taken from the release and not from the option, so that the manifests name the same game as
    // the feed.
    treeOptions.game = release.game;
    treeOptions.threads = platform::UsableProcessorCount();
    for (const PublishedTree& tree :
         PublishTrees(Utf8FromPath(releaseDir), trees, key, treeOptions)) {
      FeedManifest manifest;
      manifest.version = tree.version;
      manifest.file = ManifestFileName(tree.version);
      // Read back from the folder, so that size and hash describe the very file that will be
      // served.
      const std::vector<std::uint8_t> bytes = ReadWholeFile(releaseDir / manifest.file);
      manifest.size = bytes.size();
      FeedHasher hasher;
      hasher.Add(bytes.data(), bytes.size());
      manifest.blake2b = hasher.Finish();
      // Unlike a package, a tree's manifest may be published again for the same version: the old
      // entry goes, which keeps one entry per version.
      std::erase_if(release.manifests,
                    [&](const FeedManifest& listed) { return listed.version == tree.version; });
      release.manifests.push_back(manifest);
      PrintResult("published " + manifest.file + ": " + Counted(tree.files, "file", "files") +
                  ", " + Counted(tree.newBlocks, "new block", "new blocks") + " (" +
                  std::to_string(tree.newStoredBytes) + " bytes added to the store)");
    }
    // New entries were appended at the end, so an older version added late has to be moved into
    // its place.
    std::sort(release.manifests.begin(), release.manifests.end(),
              [](const FeedManifest& a, const FeedManifest& b) {
                return a.version.Value() < b.version.Value();
              });
  }

  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  release.packages = listed;
  // Rises on every run that gets this far, even one that only renews the expiry.
  release.serial += 1;
  release.published = now;
  // With the default of 7 days this adds 604,800 seconds to the time of publishing.
  release.expires = now + expiryDays * 24 * 60 * 60;
  const std::string text = WriteFeed(release, key);
  // The last write of the run. If it stops earlier, the old feed still stands and lists none of
  // the new packages, so the same command can be run again.
  WriteFileAtomically(feedPath, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  PrintResult("feed " + Shown(Utf8FromPath(feedPath)) + ": serial " +
              std::to_string(release.serial) + ", game " + Shown(release.game) + ", " +
              std::to_string(release.packages.size()) +
              (release.packages.size() == 1 ? " package, expires " : " packages, expires ") +
              UtcText(release.expires));
  return 0;
}

}  // namespace velmora::tool
