// The release feed (docs/feed.md): one signed file listing every package of
// a release folder, which the updater reads before it downloads anything.
// This is the one reader and the one writer of its layout; the signature
// is checked before a byte of the JSON is parsed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "feed/feed_hash.h"
#include "install/packed_version.h"
#include "patch/signature.h"

namespace velmora {

namespace feed {
// The feed's name in its release folder: a feed address is the folder's.
inline constexpr std::string_view kFileName = "velmora.feed";
inline constexpr std::int64_t kLayout = 1;
inline constexpr std::string_view kSignedPrefix = "velmora feed signature 1\n";
inline constexpr std::string_view kSignatureLabel = "velmora-feed-signature ";
// Larger files are not feeds; a reader stops fetching there.
inline constexpr std::size_t kMaxSize = std::size_t{1} << 20;
// The largest integer every JSON reader holds exactly.
inline constexpr std::uint64_t kMaxInteger = (std::uint64_t{1} << 53) - 1;
}  // namespace feed

struct FeedPackage {
  PackedVersion version;
  std::string file;  // PackageFileName(version), never a path
  std::uint64_t size = 0;
  FeedHash blake2b{};
  int format = 1;
};

// The manifest of a version published with its whole tree
// (docs/manifest-and-store.md): listed by size and hash, so that the
// feed's signature covers it too.
struct FeedManifest {
  PackedVersion version;
  std::string file;  // ManifestFileName(version), never a path
  std::uint64_t size = 0;
  FeedHash blake2b{};
};

struct Feed {
  std::string game;
  std::uint64_t serial = 0;
  std::int64_t published = 0;  // seconds since 1970 UTC
  std::int64_t expires = 0;
  std::vector<std::string> mirrors;     // base addresses ending in '/'
  std::vector<FeedPackage> packages;    // ascending versions
  std::vector<FeedManifest> manifests;  // ascending versions; optional in the file

  // The package that brings the game to version; nullptr when none does.
  const FeedPackage* Find(PackedVersion version) const;
  // The manifest of version; nullptr when the feed lists none.
  const FeedManifest* FindManifest(PackedVersion version) const;
};

enum class FeedRefusal {
  kNone,
  kUnsigned,      // no signature line
  kUnknownKey,    // signed by a key that is not among the keys
  kBadSignature,  // signed by one of the keys, but the bytes do not match
  kMalformed,     // signed, but not a feed of this layout
  kOtherGame,
  kExpired,
  kOlderSerial,  // lower than a serial seen before
};

// What a reader holds a feed against.
struct FeedExpectations {
  std::string game;
  std::int64_t now = 0;            // seconds since 1970 UTC
  std::uint64_t lowestSerial = 0;  // the highest serial seen so far
};

struct FeedReading {
  std::optional<Feed> feed;  // set only when nothing refused it
  FeedRefusal refusal = FeedRefusal::kNone;
  std::string detail;  // in English, for a log: what was wrong
};

// Reads and judges a feed file. With no keys a feed is never accepted: it
// could not be checked.
FeedReading ReadFeed(std::span<const std::uint8_t> file, const PublisherKeys& keys,
                     const FeedExpectations& expect);

// Only the signed JSON of file, checked against no key: for a publisher's
// own folder, whose feed it is about to replace. nullopt when it is not a
// feed of this layout.
std::optional<Feed> ReadOwnFeed(std::span<const std::uint8_t> file, std::string* problem);

// The feed file of feed, signed with key.
std::string WriteFeed(const Feed& feed, const SecretKey& key);

// An English line for a refusal ("signed by another key").
const char* FeedRefusalText(FeedRefusal refusal);

}  // namespace velmora
