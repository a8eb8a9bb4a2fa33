/*
 * Reads, checks and writes the signed release feed, a JSON body followed by one signature line.
 * ReadFeed finds that line at the end of the file, verifies the signature over a fixed prefix plus
 * the body, and parses the JSON after that, so the parser never sees a body whose signature
 * failed. It then compares game, expiry and serial with what the caller expects. ReadOwnFeed takes
 * the same line and parser but verifies no signature. WriteFeed produces the format the other two
 * read, so a change to the layout, the prefix or the signature line has to be made on both sides.
 */
#include "feed/feed.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "install/release_folder.h"

namespace velmora {

namespace {

using Json = nlohmann::json;

// Two hex digits a byte. Both counts feed the fixed length of the signature line, which is how the
// line is found from the end of the file.
constexpr std::size_t kKeyIdDigits = signature::kKeyIdSize * 2;
constexpr std::size_t kSignatureDigits = signature::kSignatureSize * 2;
// "velmora-feed-signature " KEY_ID " " SIGNATURE "\n"
constexpr std::size_t kSignatureLineSize =
    feed::kSignatureLabel.size() + kKeyIdDigits + 1 + kSignatureDigits + 1;

constexpr char kHexDigits[] = "0123456789abcdef";

// High half of each byte first: 0xA7 becomes "a7", the spelling ParseHex accepts.
std::string Hex(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    text.push_back(kHexDigits[b >> 4]);
    text.push_back(kHexDigits[b & 15]);
  }
  return text;
}

// Lowercase digits only: one spelling per value.
bool ParseHex(std::string_view text, std::span<std::uint8_t> out) {
  // The length must match exactly, so a short or long value is refused rather than padded or cut,
  // and the loop below can index text without further checks.
  if (text.size() != out.size() * 2) return false;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  // "a7" gives 10 * 16 + 7 = 167. A bad digit stops the loop with the earlier bytes of out already
  // written, so callers must drop out when this returns false.
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = digit(text[2 * i]);
    const int low = digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return true;
}

// The split of a feed file: the first signedLength bytes are the body, and the rest is the line
// that holds the two decoded values.
struct SignatureLine {
  std::size_t signedLength = 0;
  KeyId keyId{};
  std::array<std::uint8_t, signature::kSignatureSize> signature{};
};

// Works from the end, since the line has a fixed size, and returns nullopt for any deviation. It
// checks the form alone; whether the key is known and the signature fits is up to the caller.
std::optional<SignatureLine> FindSignatureLine(std::string_view text) {
  // The size test must come before the subtraction below, which would wrap around for a shorter
  // file.
  if (text.size() < kSignatureLineSize || text.back() != '\n') return std::nullopt;
  const std::size_t start = text.size() - kSignatureLineSize;
  // The label has to begin a line of its own. A file that is nothing but the signature line passes
  // with signedLength 0, and its empty body then fails in the JSON parser.
  if (start > 0 && text[start - 1] != '\n') return std::nullopt;
  const std::string_view line = text.substr(start, kSignatureLineSize - 1);
  if (!line.starts_with(feed::kSignatureLabel)) return std::nullopt;
  const std::string_view fields = line.substr(feed::kSignatureLabel.size());
  // The line's fixed length leaves exactly the key id, one separator and the signature here, so
  // this index is in range.
  if (fields[kKeyIdDigits] != ' ') return std::nullopt;
  SignatureLine found;
  found.signedLength = start;
  if (!ParseHex(fields.substr(0, kKeyIdDigits), found.keyId) ||
      !ParseHex(fields.substr(kKeyIdDigits + 1), found.signature)) {
    return std::nullopt;
  }
  return found;
}

// The signature covers this prefix and the body, not the body alone. Signing and verifying both
// build the message here, so they agree byte for byte.
std::string SignedMessage(std::string_view body) {
  std::string message(feed::kSignedPrefix);
  message.append(body);
  return message;
}

// Returns a member whose value lies in low to high, both included, and throws otherwise. A missing
// member, a string or a fraction such as 1.0 counts as not an integer, and so does a number too
// large for 64 bits, which the parser stores as floating point.
std::uint64_t Integer(const Json& object, const char* name, std::uint64_t low, std::uint64_t high) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_number_integer()) {
    throw std::runtime_error(std::string("'") + name + "' is not an integer");
  }
  // Negative numbers are their own kind in the parser.
  if (it->is_number_unsigned()) {
    const std::uint64_t value = it->get<std::uint64_t>();
    if (value >= low && value <= high) return value;
  } else if (it->get<std::int64_t>() >= 0) {
    // Reached for a signed value that is not negative, such as "-0" in the text.
    const auto value = static_cast<std::uint64_t>(it->get<std::int64_t>());
    if (value >= low && value <= high) return value;
  }
  throw std::runtime_error(std::string("'") + name + "' is out of range");
}

std::string Text(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) {
    throw std::runtime_error(std::string("'") + name + "' is not a string");
  }
  return it->get<std::string>();
}

// The closing '/' lets a file name be appended directly.
bool IsBaseAddress(const std::string& url) {
  const auto startsWith = [&](std::string_view prefix) { return url.rfind(prefix, 0) == 0; };
  if (!startsWith("http://") && !startsWith("https://")) return false;
  // The prefix test above has ruled out an empty string, on which back() would be undefined.
  if (url.back() != '/') return false;
  // Printable ASCII without spaces: an address, not a text.
  return std::all_of(url.begin(), url.end(),
                     [](char c) { return c > ' ' && c < 0x7F && c != '"' && c != '\\'; });
}

// The feed of a signed JSON text; throws std::runtime_error saying what is
// wrong.
Feed ParseFeedJson(std::string_view body) {
  // A syntax error throws the library's own exception type, not std::runtime_error, which is why
  // the callers catch std::exception.
  const Json root = Json::parse(body.begin(), body.end());
  if (!root.is_object()) throw std::runtime_error("not a JSON object");
  // Checked before the other members, and with the full range allowed, so that a feed of a later
  // layout is reported as such and not as a bad value in some field.
  if (Integer(root, "feed", 0, feed::kMaxInteger) != static_cast<std::uint64_t>(feed::kLayout)) {
    throw std::runtime_error("another feed layout");
  }
  Feed result;
  result.game = Text(root, "game");
  result.serial = Integer(root, "serial", 1, feed::kMaxInteger);
  result.published = static_cast<std::int64_t>(Integer(root, "published", 0, feed::kMaxInteger));
  result.expires = static_cast<std::int64_t>(Integer(root, "expires", 0, feed::kMaxInteger));
  if (result.expires <= result.published) {
    throw std::runtime_error("'expires' is not later than 'published'");
  }
  const auto mirrors = root.find("mirrors");
  if (mirrors == root.end() || !mirrors->is_array()) {
    throw std::runtime_error("'mirrors' is not an array");
  }
  // An empty array is accepted and leaves the list of mirrors empty.
  for (const Json& mirror : *mirrors) {
    if (!mirror.is_string() || !IsBaseAddress(mirror.get<std::string>())) {
      throw std::runtime_error("a mirror is not an http or https address ending in '/'");
    }
    result.mirrors.push_back(mirror.get<std::string>());
  }
  const auto packages = root.find("packages");
  if (packages == root.end() || !packages->is_array()) {
    throw std::runtime_error("'packages' is not an array");
  }
  for (const Json& entry : *packages) {
    if (!entry.is_object()) throw std::runtime_error("a package is not an object");
    FeedPackage package;
    const std::string versionText = Text(entry, "version");
    const std::optional<PackedVersion> version = ParseExactVersion(versionText);
    if (!version) throw std::runtime_error("'" + versionText + "' is not a version X.Y.Z");
    package.version = *version;
    package.file = Text(entry, "file");
    // The name must be the one derived from the version, so the two fields cannot disagree and the
    // feed cannot point at another file.
    if (package.file != PackageFileName(package.version)) {
      throw std::runtime_error("the file of " + versionText + " is not named " +
                               PackageFileName(package.version));
    }
    package.size = Integer(entry, "size", 1, feed::kMaxInteger);
    if (!ParseHex(Text(entry, "blake2b"), package.blake2b)) {
      throw std::runtime_error("the hash of " + versionText + " is not 64 lowercase digits");
    }
    package.format = static_cast<int>(Integer(entry, "format", 1, 2));
    // Comparing with the last entry is enough to keep the whole list strictly ascending. It also
    // rules out duplicates: 1.2.0 after 1.2.0 is refused just like 1.1.0 after 1.2.0.
    if (!result.packages.empty() &&
        result.packages.back().version.Value() >= package.version.Value()) {
      throw std::runtime_error("the packages are not in ascending order");
    }
    result.packages.push_back(std::move(package));
  }
  // Added after the first feeds: a feed without it lists no manifest.
  if (const auto manifests = root.find("manifests"); manifests != root.end()) {
    if (!manifests->is_array()) throw std::runtime_error("'manifests' is not an array");
    for (const Json& entry : *manifests) {
      if (!entry.is_object()) throw std::runtime_error("a manifest is not an object");
      FeedManifest manifest;
      const std::string versionText = Text(entry, "version");
      const std::optional<PackedVersion> version = ParseExactVersion(versionText);
      if (!version) throw std::runtime_error("'" + versionText + "' is not a version X.Y.Z");
      manifest.version = *version;
      manifest.file = Text(entry, "file");
      if (manifest.file != ManifestFileName(manifest.version)) {
        throw std::runtime_error("the manifest of " + versionText + " is not named " +
                                 ManifestFileName(manifest.version));
      }
      manifest.size = Integer(entry, "size", 1, feed::kMaxInteger);
      if (!ParseHex(Text(entry, "blake2b"), manifest.blake2b)) {
        throw std::runtime_error("the hash of " + manifest.file + " is not 64 lowercase digits");
      }
      if (!result.manifests.empty() &&
          result.manifests.back().version.Value() >= manifest.version.Value()) {
        throw std::runtime_error("the manifests are not in ascending order");
      }
      result.manifests.push_back(std::move(manifest));
    }
  }
  return result;
}

}  // namespace

// The result points into this feed's own list, so it is valid only while the feed lives and the
// list is unchanged; nullptr means the version is not listed.
const FeedManifest* Feed::FindManifest(PackedVersion version) const {
  for (const FeedManifest& manifest : manifests) {
    if (manifest.version == version) return &manifest;
  }
  return nullptr;
}

const FeedPackage* Feed::Find(PackedVersion version) const {
  for (const FeedPackage& package : packages) {
    if (package.version == version) return &package;
  }
  return nullptr;
}

// Each check returns at the first failure, so the refusal names the earliest problem. The feed is
// filled in only after the last check, so a refused reading carries none.
FeedReading ReadFeed(std::span<const std::uint8_t> file, const PublisherKeys& keys,
                     const FeedExpectations& expect) {
  FeedReading reading;
  const auto refuse = [&](FeedRefusal refusal, std::string detail) {
    reading.refusal = refusal;
    reading.detail = std::move(detail);
    return reading;
  };
  const std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
  if (file.size() > feed::kMaxSize) return refuse(FeedRefusal::kMalformed, "larger than 1 MiB");
  const std::optional<SignatureLine> line = FindSignatureLine(text);
  if (!line) return refuse(FeedRefusal::kUnsigned, "no signature line at the end");
  // The key id merely selects which key to try. It lies outside the signed bytes, so what counts
  // is the verification below with the chosen key.
  const PublicKey* signer = nullptr;
  for (const PublicKey& key : keys.Keys()) {
    if (key.Id() == line->keyId) signer = &key;
  }
  if (signer == nullptr) {
    return refuse(FeedRefusal::kUnknownKey, "signed by key " + KeyIdText(line->keyId));
  }
  const std::string_view body = text.substr(0, line->signedLength);
  const std::string message = SignedMessage(body);
  if (crypto_sign_verify_detached(line->signature.data(),
                                  reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), signer->Bytes().data()) != 0) {
    return refuse(FeedRefusal::kBadSignature, "bad signature by key " + KeyIdText(line->keyId));
  }
  Feed parsed;
  try {
    parsed = ParseFeedJson(body);
  } catch (const std::exception& e) {
    return refuse(FeedRefusal::kMalformed, e.what());
  }
  if (parsed.game != expect.game) {
    return refuse(FeedRefusal::kOtherGame, "for the game '" + parsed.game + "'");
  }
  // The moment of expiry is already too late: with expires 1000, a feed is accepted at 999 and
  // refused at 1000.
  if (parsed.expires <= expect.now) {
    return refuse(FeedRefusal::kExpired, "expired at " + std::to_string(parsed.expires));
  }
  // An equal serial passes, so the same feed can be read again: with lowestSerial 7, serial 7 is
  // accepted and 6 is refused.
  if (parsed.serial < expect.lowestSerial) {
    return refuse(FeedRefusal::kOlderSerial, "serial " + std::to_string(parsed.serial) + " after " +
                                                 std::to_string(expect.lowestSerial));
  }
  reading.feed = std::move(parsed);
  return reading;
}

// The signature line must be present and well formed, but neither its key nor its signature is
// checked, nor are game, expiry and serial. Use ReadFeed for a feed that comes from elsewhere.
// problem may be null and is left untouched on success.
std::optional<Feed> ReadOwnFeed(std::span<const std::uint8_t> file, std::string* problem) {
  const std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
  const std::optional<SignatureLine> line = FindSignatureLine(text);
  if (!line) {
    if (problem != nullptr) *problem = "no signature line at the end";
    return std::nullopt;
  }
  try {
    return ParseFeedJson(text.substr(0, line->signedLength));
  } catch (const std::exception& e) {
    if (problem != nullptr) *problem = e.what();
    return std::nullopt;
  }
}

// Writes the fields as given, without the range, order and name checks of ParseFeedJson; a feed
// that breaks them is signed all the same and refused on reading. Text that is not valid UTF-8
// makes dump throw.
std::string WriteFeed(const Feed& feed, const SecretKey& key) {
  Json packages = Json::array();
  for (const FeedPackage& package : feed.packages) {
    packages.push_back({{"version", package.version.ToDisplay()},
                        {"file", package.file},
                        {"size", package.size},
                        {"blake2b", HashText(package.blake2b)},
                        {"format", package.format}});
  }
  Json root = {{"feed", feed::kLayout},       {"game", feed.game},       {"serial", feed.serial},
               {"published", feed.published}, {"expires", feed.expires}, {"mirrors", feed.mirrors},
               {"packages", packages}};
  // Left out when empty; the parser reads a missing member as an empty list, so nothing is lost.
  if (!feed.manifests.empty()) {
    Json manifests = Json::array();
    for (const FeedManifest& manifest : feed.manifests) {
      manifests.push_back({{"version", manifest.version.ToDisplay()},
                           {"file", manifest.file},
                           {"size", manifest.size},
                           {"blake2b", HashText(manifest.blake2b)}});
    }
    root["manifests"] = manifests;
  }
  // One package a line: a publisher reads the file with any text viewer.
  std::string body = root.dump(1) + "\n";
  // The body already ends in a newline here. That newline is part of what is signed, and
  // FindSignatureLine needs it in front of the label.
  const std::string message = SignedMessage(body);
  const auto signature =
      key.Sign({reinterpret_cast<const std::uint8_t*>(message.data()), message.size()});
  body += std::string(feed::kSignatureLabel) + KeyIdText(key.Public().Id()) + " " + Hex(signature) +
          "\n";
  return body;
}

// The switch has no default, so a compiler can warn about a refusal added without a text; the last
// return covers values outside the enumeration.
const char* FeedRefusalText(FeedRefusal refusal) {
  switch (refusal) {
    case FeedRefusal::kNone:
      return "accepted";
    case FeedRefusal::kUnsigned:
      return "unsigned";
    case FeedRefusal::kUnknownKey:
      return "signed by another key";
    case FeedRefusal::kBadSignature:
      return "bad signature";
    case FeedRefusal::kMalformed:
      return "not a feed";
    case FeedRefusal::kOtherGame:
      return "for another game";
    case FeedRefusal::kExpired:
      return "expired";
    case FeedRefusal::kOlderSerial:
      return "older than a feed already seen";
  }
  return "refused";
}

}  // namespace velmora
