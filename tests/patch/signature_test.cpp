// The signature block and the key files: what verification says for every
// way a package can be unsigned, foreign, changed or damaged, and that a
// signed package still decodes with the one-call decompressors exactly as
// an installer without keys calls them.
#include <gtest/gtest.h>

#include <bzlib.h>
#include <lzo/lzo1x.h>

#include <cstring>
#include <string>
#include <vector>

#include "patch/format1/layout.h"
#include "patch/package_writer.h"
#include "patch/signature.h"

namespace velmora {
namespace {

namespace sig = signature;

SecretKey TestKey(std::uint8_t fill) {
  std::array<std::uint8_t, sig::kSeedSize> seed;
  seed.fill(fill);
  return SecretKey::FromSeed(seed);
}

ByteVector SamplePackage(package::Compression compression) {
  PackageWriter writer(PackedVersion::FromParts(1, 2, 6));
  if (compression == package::Compression::kLzo1x) writer.Lzo1x();
  return writer.Modify("data/a.dat", 12, {{4, Bytes("CHANGED")}})
      .Add("data/maps/b.map", Bytes("brand new map, brand new map, brand new map"))
      .Build();
}

Verification Verify(const ByteVector& file, const PublisherKeys& keys) {
  return VerifyPackage(PackageImage(file), keys);
}

std::uint32_t Le32At(const ByteVector& bytes, std::size_t at) {
  return package::ReadLe32(bytes.data() + at);
}

TEST(SignatureBlock, LaysOutMagicKeyIdSignatureLengthMagicAfterTheBody) {
  const SecretKey key = TestKey(1);
  const ByteVector plain = SamplePackage(package::Compression::kBzip2);
  const ByteVector file = SignPackage(plain, key);
  ASSERT_EQ(file.size(), plain.size() + sig::kBlockSize);
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), file.begin()));
  const std::size_t at = plain.size();
  EXPECT_EQ(std::string(file.begin() + at, file.begin() + at + 8), "VLMR-SIG");
  const KeyId id = key.Public().Id();
  EXPECT_TRUE(std::equal(id.begin(), id.end(), file.begin() + at + 8));
  EXPECT_EQ(Le32At(file, at + 80), 92u);
  EXPECT_EQ(std::string(file.end() - 8, file.end()), "VLMR-SIG");

  // The signature is plain Ed25519 over the prefix, header and body.
  const PackageImage image(plain);
  const auto expected = key.Sign(image.Message(plain.size()));
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), file.begin() + at + 16));
  EXPECT_EQ(std::string(image.Message(plain.size()).begin(),
                        image.Message(plain.size()).begin() + sig::kSignedPrefix.size()),
            sig::kSignedPrefix);
}

TEST(SignatureBlock, KeyIdIsTheStartOfSha512OfThePublicKey) {
  // Known answer: RFC 8032's first test key (seed 9d61...) and the first 8
  // bytes of SHA-512 of its public key.
  const std::array<std::uint8_t, 32> seed{0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60,
                                          0xba, 0x84, 0x4a, 0xf4, 0x92, 0xec, 0x2c, 0xc4,
                                          0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32, 0x69, 0x19,
                                          0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
  const PublicKey key = SecretKey::FromSeed(seed).Public();
  const std::array<std::uint8_t, 32> rfcPublic{0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7,
                                               0xd5, 0x4b, 0xfe, 0xd3, 0xc9, 0x64, 0x07, 0x3a,
                                               0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6, 0x23, 0x25,
                                               0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
  EXPECT_EQ(key.Bytes(), rfcPublic);
  EXPECT_EQ(KeyIdText(key.Id()), "0e02a50225b4baaa");
}

TEST(SignatureVerify, ValidUnsignedUnknownKeyAndReSigning) {
  const SecretKey publisher = TestKey(1);
  const SecretKey other = TestKey(2);
  const PublisherKeys keys({publisher.Public()});
  for (const auto compression : {package::Compression::kBzip2, package::Compression::kLzo1x}) {
    SCOPED_TRACE(compression == package::Compression::kBzip2 ? "bzip2" : "lzo1x");
    const ByteVector plain = SamplePackage(compression);
    const ByteVector good = SignPackage(plain, publisher);

    const Verification valid = Verify(good, keys);
    EXPECT_EQ(valid.verdict, Verdict::kValid);
    EXPECT_EQ(valid.signedLength, plain.size());
    EXPECT_EQ(valid.keyId, publisher.Public().Id());

    EXPECT_EQ(Verify(plain, keys).verdict, Verdict::kUnsigned);
    const Verification foreign = Verify(SignPackage(plain, other), keys);
    EXPECT_EQ(foreign.verdict, Verdict::kUnknownKey);
    EXPECT_EQ(foreign.keyId, other.Public().Id());
    // A rotated key set: either key is accepted.
    EXPECT_EQ(Verify(SignPackage(plain, other), PublisherKeys({publisher.Public(), other.Public()}))
                  .verdict,
              Verdict::kValid);
    EXPECT_EQ(Verify(good, PublisherKeys()).verdict, Verdict::kUnknownKey);

    // Signing again replaces the block instead of adding one.
    const ByteVector again = SignPackage(SignPackage(plain, other), publisher);
    EXPECT_EQ(again, good);  // Ed25519 signatures are deterministic
  }
}

TEST(SignatureVerify, EveryFlippedBitIsRefused) {
  const SecretKey publisher = TestKey(1);
  const PublisherKeys keys({publisher.Public()});
  for (const auto compression : {package::Compression::kBzip2, package::Compression::kLzo1x}) {
    const ByteVector good = SignPackage(SamplePackage(compression), publisher);
    for (std::size_t at = 0; at < good.size(); ++at) {
      for (int bit : {0, 7}) {
        ByteVector bad = good;
        bad[at] ^= static_cast<std::uint8_t>(1u << bit);
        const Verdict verdict = Verify(bad, keys).verdict;
        EXPECT_NE(verdict, Verdict::kValid) << "byte " << at << " bit " << bit;
      }
    }
  }
}

TEST(SignatureVerify, DamagedBlocks) {
  const SecretKey publisher = TestKey(1);
  const PublisherKeys keys({publisher.Public()});
  const ByteVector plain = SamplePackage(package::Compression::kBzip2);
  const ByteVector good = SignPackage(plain, publisher);
  const std::size_t lengthAt = good.size() - 12;

  struct Case {
    const char* what;
    ByteVector file;
    Verdict verdict;
  };
  std::vector<Case> cases;
  // Down to the first magic, a cut block is seen as damaged.
  for (std::size_t cut : {1u, 5u, 8u, 12u, 50u, 84u}) {
    cases.push_back({"cut short", ByteVector(good.begin(), good.end() - static_cast<long>(cut)),
                     Verdict::kDamagedBlock});
  }
  for (std::uint32_t lie : {0u, 91u, 93u, 184u, 0xFFFFFFFFu}) {
    ByteVector bad = good;
    for (int i = 0; i < 4; ++i) bad[lengthAt + i] = static_cast<std::uint8_t>(lie >> (8 * i));
    cases.push_back({"length field lies", bad, Verdict::kDamagedBlock});
  }
  {
    ByteVector bad = good;
    bad[plain.size()] = 'X';  // first magic
    cases.push_back({"first magic broken", bad, Verdict::kDamagedBlock});
  }
  // Bytes after the block: the block is no longer at the end.
  {
    ByteVector bad = good;
    bad.push_back(0);
    cases.push_back({"byte after the block", bad, Verdict::kDamagedBlock});
  }
  {
    ByteVector tiny(sig::kBlockMagic.begin(), sig::kBlockMagic.end());
    cases.push_back({"magic alone", tiny, Verdict::kDamagedBlock});
  }
  // Cut deeper, only part of the key id is left: no block to be seen.
  cases.push_back(
      {"cut into the key id", ByteVector(good.begin(), good.end() - 91), Verdict::kUnsigned});
  cases.push_back({"empty file", ByteVector(), Verdict::kUnsigned});
  cases.push_back({"three bytes", ByteVector{1, 2, 3}, Verdict::kUnsigned});

  for (const Case& c : cases) {
    EXPECT_EQ(Verify(c.file, keys).verdict, c.verdict) << c.what;
  }
  EXPECT_THROW(SignPackage(cases.front().file, publisher), std::runtime_error);
}

TEST(SignatureVerify, VerdictTexts) {
  Verification v;
  v.keyId = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  v.verdict = Verdict::kValid;
  EXPECT_EQ(VerdictText(v), "valid signature by key 0123456789abcdef");
  v.verdict = Verdict::kUnsigned;
  EXPECT_EQ(VerdictText(v), "unsigned");
  v.verdict = Verdict::kUnknownKey;
  EXPECT_EQ(VerdictText(v), "signed by unknown key 0123456789abcdef");
  v.verdict = Verdict::kBadSignature;
  EXPECT_EQ(VerdictText(v),
            "bad signature by key 0123456789abcdef (the package was changed after signing)");
  v.verdict = Verdict::kDamagedBlock;
  v.damage = "the block is cut short";
  EXPECT_EQ(VerdictText(v), "damaged signature block: the block is cut short");
}

ByteVector FromHex(std::string_view hex) {
  ByteVector bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// A fixed answer, computed outside this code with another Ed25519
// implementation: the test publisher's key (tests/keys/) over a 73-byte
// bzip2 package (version 1.0.1, ADDF "a.txt" = "hi"). A change to the
// signed prefix, the key id or the block layout makes every package the
// released tool signed "bad signature", which round trips cannot see.
TEST(SignatureKnownAnswer, TheTestPublishersSignatureOfAFixedPackage) {
  const ByteVector seed =
      FromHex("4511cb4c8dc36c4c5a01bd191993585fb0225c234878ecf29b1b7dffdb275245");
  const SecretKey key = SecretKey::FromSeed(
      std::span<const std::uint8_t, sig::kSeedSize>(seed.data(), sig::kSeedSize));
  const std::array<std::uint8_t, sig::kPublicKeySize> publicBytes = key.Public().Bytes();
  EXPECT_EQ(ByteVector(publicBytes.begin(), publicBytes.end()),
            FromHex("7efde3969b181a0b36141ad94afef8f892deb4f1a2d993fe39a0f416052e1f80"));
  EXPECT_EQ(KeyIdText(key.Public().Id()), "bbe8c0b6908ff887");

  const ByteVector package = FromHex(
      "5a424c56010000011c000000425a6839314159265359d5a93b7800000bd580510000012500206004402000212934"
      "f507a040d03413904a42b443f8f71577ec177245385090d5a93b78");
  ASSERT_EQ(package.size(), 73u);
  const ByteVector block = FromHex(
      "564c4d522d534947"  // VLMR-SIG
      "bbe8c0b6908ff887"  // key id
      "86051d353fc78e4d733f69acb7931dc84a26c98b9959a1f7f6cb4836cbaa64db"
      "be68ccdb76fc86cad84e1d86d30ac5870983865f1eb6bd58477eac8710fa8b01"
      "5c000000"            // 92
      "564c4d522d534947");  // VLMR-SIG
  ASSERT_EQ(block.size(), sig::kBlockSize);
  ByteVector expected = package;
  expected.insert(expected.end(), block.begin(), block.end());

  EXPECT_EQ(SignPackage(package, key), expected);
  const Verification verification = Verify(expected, PublisherKeys({key.Public()}));
  EXPECT_EQ(verification.verdict, Verdict::kValid);
  EXPECT_EQ(verification.signedLength, package.size());
}

TEST(KeyFiles, RoundTripAndWhatIsRefused) {
  const SecretKey key = TestKey(3);
  std::string problem;
  std::string secretText = key.FileText();
  const std::optional<SecretKey> secret = ParseSecretKeyFile(secretText, &problem);
  ASSERT_TRUE(secret) << problem;
  EXPECT_EQ(secret->Public(), key.Public());
  const std::string publicText = PublicKeyFileText(key.Public());
  const std::optional<PublicKey> pub = ParsePublicKeyFile(publicText, &problem);
  ASSERT_TRUE(pub) << problem;
  EXPECT_EQ(*pub, key.Public());
  // The key id stands in both files' comment, for people.
  EXPECT_NE(secretText.find(KeyIdText(key.Public().Id())), std::string::npos);
  EXPECT_NE(publicText.find(KeyIdText(key.Public().Id())), std::string::npos);
  // CRLF line ends and surrounding blanks are fine.
  std::string crlf;
  for (char c : publicText) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_TRUE(ParsePublicKeyFile("\n  " + crlf + "\n\n", &problem)) << problem;

  struct Refused {
    std::string text;
    const char* problem;
  };
  const std::string hex64(64, 'a');
  const Refused refused[] = {
      {"", "no key in the file"},
      {"# only a comment\n", "no key in the file"},
      {"velmora-ed25519-public " + hex64.substr(2), "the key is not 64 hexadecimal digits"},
      {"velmora-ed25519-public " + hex64 + "00", "the key is not 64 hexadecimal digits"},
      {"velmora-ed25519-public " + std::string(63, 'a') + "g",
       "the key is not 64 hexadecimal digits"},
      {"velmora-ed25519-public " + hex64 + "\nvelmora-ed25519-public " + hex64,
       "more than one key line"},
      {"ssh-ed25519 AAAA",
       "not a velmora key file (no line starting with 'velmora-ed25519-public')"},
      {secretText, "this is a secret key file, not a public key file"},
  };
  for (const Refused& r : refused) {
    EXPECT_FALSE(ParsePublicKeyFile(r.text, &problem)) << r.text;
    EXPECT_EQ(problem, r.problem) << r.text;
  }
  EXPECT_FALSE(ParseSecretKeyFile(publicText, &problem));
  EXPECT_EQ(problem, "this is a public key file, not a secret key file");
  WipeText(secretText);
  EXPECT_TRUE(secretText.empty());
}

// The installer's rule for readers without keys: both decompressors stop at
// the end of their stream, so the block after it changes nothing. Called
// here as the applier calls them: bzip2's one-call buffer-to-buffer
// decompression with small = 0 and verbosity = 0 over everything after the
// header, and LZO1X's safe decompressor, which reports the unread block as
// input not consumed.
TEST(SignedPackage, OneCallDecompressorsDecodeItUnchanged) {
  const SecretKey publisher = TestKey(1);
  for (const auto compression : {package::Compression::kBzip2, package::Compression::kLzo1x}) {
    PackageWriter writer(PackedVersion::FromParts(1, 2, 6));
    if (compression == package::Compression::kLzo1x) writer.Lzo1x();
    writer.Add("data/a.dat", Bytes(std::string(5000, 'x') + "end"));
    const ByteVector body = writer.Body();
    const ByteVector file = SignPackage(writer.Build(), publisher);
    ASSERT_EQ(Verify(file, PublisherKeys({publisher.Public()})).verdict, Verdict::kValid);

    const std::uint32_t size = Le32At(file, package::kUncompressedSizeOffset);
    ASSERT_EQ(size, body.size());
    std::vector<unsigned char> source(file.begin() + package::kHeaderSize, file.end());
    std::vector<unsigned char> out;
    if (compression == package::Compression::kBzip2) {
      out.resize(size + package::kBzip2Slack);
      unsigned int outLength = static_cast<unsigned int>(out.size());
      ASSERT_EQ(BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &outLength,
                                           reinterpret_cast<char*>(source.data()),
                                           static_cast<unsigned int>(source.size()), 0, 0),
                BZ_OK);
      out.resize(outLength);
    } else {
      ASSERT_EQ(lzo_init(), LZO_E_OK);
      out.resize(size + package::kLzo1xSlack);
      lzo_uint outLength = out.size();
      const int result =
          lzo1x_decompress_safe(source.data(), source.size(), out.data(), &outLength, nullptr);
      EXPECT_EQ(result, LZO_E_INPUT_NOT_CONSUMED);
      out.resize(outLength);
    }
    EXPECT_EQ(ByteVector(out.begin(), out.end()), body);
  }
}

}  // namespace
}  // namespace velmora
