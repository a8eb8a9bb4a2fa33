// The feed's reader and writer: the fixture of every field, and each way a
// feed is refused, in a table.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "feed/feed.h"

namespace velmora::test {
namespace {

// Binary mode keeps every byte as stored, which the signature checks and the comparison with the
// fixture depend on. A file that cannot be opened gives an empty string, not an error.
std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// When the parser gives no key, its explanation is thrown as an exception, so no test goes on
// without one. A missing key file reaches the parser as empty text.
SecretKey KeyFromFile(const std::string& name) {
  std::string problem;
  std::optional<SecretKey> key =
      ParseSecretKeyFile(ReadText(std::filesystem::path(VELMORA_TEST_KEYS_DIR) / name), &problem);
  if (!key) throw std::runtime_error(problem);
  return std::move(*key);
}

// The span points into text and owns nothing, so the string must outlive its use. The calls here
// use it up within one expression.
std::span<const std::uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

FeedHash HashOf(const std::string& text) {
  FeedHasher hasher;
  hasher.Add(text.data(), text.size());
  return hasher.Finish();
}

// The feed of the fixture: two packages of both formats and a mirror.
Feed FixtureFeed() {
  // Written and signed, these values must equal the fixture file byte for byte, so a change here
  // needs a new fixture. The hashes are of short words and have nothing to do with the sizes: the
  // reader is handed only the feed's own text.
  Feed feed;
  feed.game = "velmora";
  feed.serial = 4;
  feed.published = 1798934400;  // 2027-01-02 00:00 UTC
  feed.expires = 1799539200;    // a week later
  feed.mirrors = {"https://mirror.example/velmora/"};
  feed.packages = {
      {PackedVersion::FromParts(1, 2, 6), "patch1.2.6.vlmr", 1843, HashOf("one"), 1},
      {PackedVersion::FromParts(1, 2, 7), "patch1.2.7.vlmr", 70000, HashOf("two"), 2},
  };
  return feed;
}

// Lies between the two times of FixtureFeed, 65600 seconds after published and 539200 seconds
// before expires.
constexpr std::int64_t kBeforeExpiry = 1799000000;

// Holds the key that signs the feeds and the set of keys the reader accepts. m_key must stay
// declared before m_keys: members are initialised in the order of their declaration, and m_keys is
// built from the public half of m_key.
class FeedTest : public ::testing::Test {
 protected:
  FeedTest() : m_key(KeyFromFile("test-publisher.secret")), m_keys({m_key.Public()}) {}
  // The default expects the fixture's game, a time before its expiry and 0 as the highest serial
  // seen, so a test that leaves it out asks only about signature and layout.
  FeedReading Read(const std::string& file,
                   const FeedExpectations& expect = {"velmora", kBeforeExpiry, 0}) const {
    return ReadFeed(Bytes(file), m_keys, expect);
  }
  SecretKey m_key;
  PublisherKeys m_keys;
};

TEST_F(FeedTest, FixtureIsWhatTheWriterWritesAndTheReaderReads) {
  const std::string fixture = ReadText(std::filesystem::path(VELMORA_FEED_FIXTURE));
  // Stops here when the fixture could not be read, which would otherwise show up as a puzzling
  // difference in the comparison below.
  ASSERT_FALSE(fixture.empty());
  // Ed25519 signatures are deterministic: the same feed, the same bytes.
  EXPECT_EQ(WriteFeed(FixtureFeed(), m_key), fixture);
  const FeedReading reading = Read(fixture);
  ASSERT_TRUE(reading.feed) << reading.detail;
  const Feed& feed = *reading.feed;
  const Feed expected = FixtureFeed();
  EXPECT_EQ(feed.game, expected.game);
  EXPECT_EQ(feed.serial, expected.serial);
  EXPECT_EQ(feed.published, expected.published);
  EXPECT_EQ(feed.expires, expected.expires);
  EXPECT_EQ(feed.mirrors, expected.mirrors);
  // Has to end the test on a wrong count, because the loop below indexes two entries.
  ASSERT_EQ(feed.packages.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(feed.packages[i].version, expected.packages[i].version);
    EXPECT_EQ(feed.packages[i].file, expected.packages[i].file);
    EXPECT_EQ(feed.packages[i].size, expected.packages[i].size);
    EXPECT_EQ(feed.packages[i].blake2b, expected.packages[i].blake2b);
    EXPECT_EQ(feed.packages[i].format, expected.packages[i].format);
  }
  // Compares addresses: Find gives a pointer to the entry inside this feed, valid as long as the
  // feed, and null for a version that is not listed.
  EXPECT_EQ(feed.Find(PackedVersion::FromParts(1, 2, 7)), &feed.packages[1]);
  EXPECT_EQ(feed.Find(PackedVersion::FromParts(1, 2, 8)), nullptr);
  EXPECT_EQ(HashText(HashOf("")),
            "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
}

TEST_F(FeedTest, RefusalsOfTheSignerTheGameTheTimeAndTheSerial) {
  const std::string good = WriteFeed(FixtureFeed(), m_key);
  // The changed byte stands before the signature line. Whatever the change does to the JSON, the
  // expected answer is kBadSignature, so the signature is judged before the content.
  std::string flipped = good;
  flipped[10] ^= 0x01;
  // Cuts the file just before the last occurrence of the label, which leaves the JSON without its
  // signature line.
  const std::string unsigned_ = good.substr(0, good.rfind("velmora-feed-signature"));
  struct Case {
    const char* what;
    std::string file;
    FeedExpectations expect;
    FeedRefusal refusal;
  };
  // Some rows sit exactly on a limit. The feed has serial 4: having seen 4 is fine, having seen 5
  // refuses it. At 1799539200, the very second of expires, the feed has already expired. The
  // oversized file has no signature either, yet counts as malformed, so the size is checked first.
  // One extra newline is enough to make a file unsigned, because the signature line must be the
  // last.
  const Case cases[] = {
      {"accepted", good, {"velmora", kBeforeExpiry, 0}, FeedRefusal::kNone},
      {"the same serial again", good, {"velmora", kBeforeExpiry, 4}, FeedRefusal::kNone},
      {"another key",
       WriteFeed(FixtureFeed(), KeyFromFile("test-other.secret")),
       {"velmora", kBeforeExpiry, 0},
       FeedRefusal::kUnknownKey},
      {"a changed byte", flipped, {"velmora", kBeforeExpiry, 0}, FeedRefusal::kBadSignature},
      {"no signature line", unsigned_, {"velmora", kBeforeExpiry, 0}, FeedRefusal::kUnsigned},
      {"a line after the signature",
       good + "\n",
       {"velmora", kBeforeExpiry, 0},
       FeedRefusal::kUnsigned},
      {"another game", good, {"other", kBeforeExpiry, 0}, FeedRefusal::kOtherGame},
      {"expired", good, {"velmora", 1799539200, 0}, FeedRefusal::kExpired},
      {"older than one seen", good, {"velmora", kBeforeExpiry, 5}, FeedRefusal::kOlderSerial},
      {"more than 1 MiB",
       std::string(feed::kMaxSize + 1, ' '),
       {"velmora", kBeforeExpiry, 0},
       FeedRefusal::kMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FeedReading reading = Read(c.file, c.expect);
    EXPECT_EQ(reading.refusal, c.refusal) << reading.detail;
    // A refused reading must carry no feed, so a caller cannot use the content of a refused file
    // by mistake.
    EXPECT_EQ(reading.feed.has_value(), c.refusal == FeedRefusal::kNone);
  }
  // No keys, no feed.
  EXPECT_EQ(ReadFeed(Bytes(good), PublisherKeys(), {"velmora", kBeforeExpiry, 0}).refusal,
            FeedRefusal::kUnknownKey);
}

// Signed JSON that is no feed of this layout: refused after the signature
// held, each for what is wrong.
TEST_F(FeedTest, SignedButMalformed) {
  // Signs the prefix and the JSON together but writes only the JSON to the file, so the reader has
  // to put the same prefix in front before it verifies. Each signature byte becomes two lower-case
  // digits, high half first: 0xA3 gives "a3". The label follows the JSON directly, which is why
  // the texts passed in end with their own newline.
  const auto sign = [&](const std::string& json) {
    const std::string message = std::string(feed::kSignedPrefix) + json;
    const auto signature = m_key.Sign(Bytes(message));
    std::string hex;
    for (const std::uint8_t b : signature) {
      hex += "0123456789abcdef"[b >> 4];
      hex += "0123456789abcdef"[b & 15];
    }
    return json + std::string(feed::kSignatureLabel) + KeyIdText(m_key.Public().Id()) + " " + hex +
           "\n";
  };
  const std::string hash(64, 'a');
  // Text given as extra lands right before "packages" and must bring its own trailing comma. The
  // game, serial and expiry satisfy the default expectations of Read, so none of those checks
  // refuses the feed first.
  const auto feedWith = [&](const std::string& packages, const std::string& extra = "",
                            const std::string& mirrors = "[]") {
    return "{\"feed\":1,\"game\":\"velmora\",\"serial\":1,\"published\":1,\"expires\":1800000000,"
           "\"mirrors\":" +
           mirrors + "," + extra + "\"packages\":[" + packages + "]}\n";
  };
  // The size is pasted in as raw JSON, so a row can pass -5 or 1.5. An empty digest stands for the
  // well-formed one of 64 letters.
  const auto package = [&](const std::string& version, const std::string& file,
                           const std::string& size = "10", const std::string& digest = "") {
    return "{\"version\":\"" + version + "\",\"file\":\"" + file + "\",\"size\":" + size +
           ",\"blake2b\":\"" + (digest.empty() ? hash : digest) + "\",\"format\":1}";
  };
  // Also shows that the helpers build a feed the reader accepts, so the refusals below are not
  // caused by the helpers.
  EXPECT_EQ(Read(sign(feedWith(package("1.2.6", "patch1.2.6.vlmr"), "\"later\":true,"))).refusal,
            FeedRefusal::kNone)
      << "unknown fields are ignored";
  // The package rows show the rules: the file name must be the one its version gives, the size at
  // least 1, the digest 64 lower-case digits, and the versions strictly rising, so both 1.2.7
  // before 1.2.6 and 1.2.6 twice are refused. The last row swaps the 16 characters of the game
  // field for a number; its position comes from a second, identical text.
  const std::string malformed[] = {
      "not json\n",
      "[1,2]\n",
      feedWith("").replace(1, 8, "\"feed\":2,"),
      feedWith(package("1.2.6", "../patch1.2.6.vlmr")),
      feedWith(package("1.2.6", "patch1.2.7.vlmr")),
      feedWith(package("1.2", "patch1.2.vlmr")),
      feedWith(package("1.2.6", "patch1.2.6.vlmr", "0")),
      feedWith(package("1.2.6", "patch1.2.6.vlmr", "-5")),
      feedWith(package("1.2.6", "patch1.2.6.vlmr", "1.5")),
      feedWith(package("1.2.6", "patch1.2.6.vlmr", "10", std::string(64, 'A'))),
      feedWith(package("1.2.6", "patch1.2.6.vlmr", "10", std::string(62, 'a'))),
      feedWith(package("1.2.7", "patch1.2.7.vlmr") + "," + package("1.2.6", "patch1.2.6.vlmr")),
      feedWith(package("1.2.6", "patch1.2.6.vlmr") + "," + package("1.2.6", "patch1.2.6.vlmr")),
      feedWith("", "", "[\"ftp://mirror.example/\"]"),
      feedWith("", "", "[\"https://mirror.example\"]"),
      feedWith("", "", "{}"),
      feedWith("").replace(feedWith("").find("\"game\""), 16, "\"game\":7"),
  };
  for (const std::string& json : malformed) {
    SCOPED_TRACE(json);
    EXPECT_EQ(Read(sign(json)).refusal, FeedRefusal::kMalformed);
  }
}

// The manifests of versions published with their whole tree: written when
// there are some, read back, and refused when they break the layout.
TEST_F(FeedTest, ManifestsAreListedBySizeAndHash) {
  Feed withManifests = FixtureFeed();
  withManifests.manifests = {
      {PackedVersion::FromParts(1, 2, 6), "manifest1.2.6.vlmf", 424, HashOf("m6")},
      {PackedVersion::FromParts(1, 2, 7), "manifest1.2.7.vlmf", 500, HashOf("m7")},
  };
  const FeedReading reading = Read(WriteFeed(withManifests, m_key));
  ASSERT_TRUE(reading.feed) << reading.detail;
  ASSERT_EQ(reading.feed->manifests.size(), 2u);
  // Points into reading, which has to stay alive while found is used.
  const FeedManifest* found = reading.feed->FindManifest(PackedVersion::FromParts(1, 2, 7));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->file, "manifest1.2.7.vlmf");
  EXPECT_EQ(found->size, 500u);
  EXPECT_EQ(found->blake2b, HashOf("m7"));
  EXPECT_EQ(reading.feed->FindManifest(PackedVersion::FromParts(1, 2, 5)), nullptr);
  // A feed without manifests has no such field at all, as before.
  EXPECT_EQ(WriteFeed(FixtureFeed(), m_key).find("manifests"), std::string::npos);

  // Relies on WriteFeed signing the name as it is given, so that the refusal comes from the
  // reader.
  Feed wrongName = withManifests;
  wrongName.manifests[0].file = "../manifest1.2.6.vlmf";
  EXPECT_EQ(Read(WriteFeed(wrongName, m_key)).refusal, FeedRefusal::kMalformed);
  // Puts 1.2.7 before 1.2.6: manifests must be listed in rising order of version, as packages
  // must.
  Feed outOfOrder = withManifests;
  std::swap(outOfOrder.manifests[0], outOfOrder.manifests[1]);
  EXPECT_EQ(Read(WriteFeed(outOfOrder, m_key)).refusal, FeedRefusal::kMalformed);
}

}  // namespace
}  // namespace velmora::test
