// The applier with publisher keys, as a keyed build runs it: a package
// signed by one of the keys is applied, and one without a valid signature
// (unsigned, another key, a flipped bit anywhere, a cut block, a block whose
// length field lies) is refused with the applier's own box before any game
// file is touched. Without keys, a signed package is applied as any other.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <string>
#include <vector>

#include "applier_fixture.h"
#include "patch/bzip2_parallel.h"
#include "patch/format1/reader.h"
#include "patch/signature.h"

namespace velmora::test {
namespace {

SecretKey Key(std::uint8_t fill) {
  std::array<std::uint8_t, signature::kSeedSize> seed;
  seed.fill(fill);
  return SecretKey::FromSeed(seed);
}

const std::string kRefusal = std::string(kName) + "没有有效的发行者签名!";

class SignedApplierTest : public ApplierTest {
 protected:
  void SetUp() override {
    ApplierTest::SetUp();
    PutGameFile("data/a.dat", "0123456789");
    PutGameFile("b.dat", "bbbb");
  }
  PackageWriter Writer(package::Compression compression) const {
    PackageWriter writer(kVersion);
    if (compression == package::Compression::kLzo1x) writer.Lzo1x();
    writer.Modify("data/a.dat", 12, {{2, Bytes("XY")}}).Add("data/maps/new.map", Bytes("map"));
    return writer;
  }
  bool ApplyWithKeys(const ByteVector& bytes, const PublisherKeys& keys) {
    PutPackage(bytes);
    CPatchPackage package(Target(), Sink(), KeyedBy(keys));
    return package.Apply();
  }

  const SecretKey m_publisher = Key(1);
  const PublisherKeys m_keys{{m_publisher.Public()}};
};

TEST_F(SignedApplierTest, AppliesWhatOneOfItsKeysSignedInBothCompressions) {
  const SecretKey rotated = Key(2);
  for (const auto compression : {package::Compression::kBzip2, package::Compression::kLzo1x}) {
    for (const SecretKey* signer : {&m_publisher, &rotated}) {
      PutGameFile("data/a.dat", "0123456789");
      EXPECT_TRUE(ApplyWithKeys(SignPackage(Writer(compression).Build(), *signer),
                                PublisherKeys({m_publisher.Public(), rotated.Public()})));
      EXPECT_EQ(Messages(), ErrorBoxes({}));
      EXPECT_EQ(GameFile("data/a.dat"), std::string("01XY456789\0\0", 12));
      EXPECT_EQ(GameFile("data/maps/new.map"), "map");
    }
  }
}

TEST_F(SignedApplierTest, WithoutKeysASignedPackageIsAppliedAsAnyOther) {
  for (const auto compression : {package::Compression::kBzip2, package::Compression::kLzo1x}) {
    PutGameFile("data/a.dat", "0123456789");
    EXPECT_TRUE(ApplyPackage(SignPackage(Writer(compression).Build(), m_publisher)));
    EXPECT_EQ(Messages(), ErrorBoxes({}));
    EXPECT_EQ(GameFile("data/maps/new.map"), "map");
  }
}

TEST_F(SignedApplierTest, RefusesWithoutAValidSignatureAndTouchesNothing) {
  for (const auto compression : {package::Compression::kBzip2, package::Compression::kLzo1x}) {
    const ByteVector plain = Writer(compression).Build();
    const ByteVector good = SignPackage(plain, m_publisher);
    const std::size_t block = plain.size();

    struct Case {
      std::string what;
      ByteVector bytes;
    };
    std::vector<Case> cases = {
        {"unsigned", plain},
        {"another key", SignPackage(plain, Key(3))},
        {"cut block", ByteVector(good.begin(), good.end() - 7)},
        {"block cut off whole", ByteVector(good.begin(), good.end() - 92)},
        {"bytes after the block",
         [&] {
           ByteVector b = good;
           b.push_back('x');
           return b;
         }()},
    };
    for (std::uint8_t lie : {0x5b, 0x5d, 0x00}) {
      ByteVector b = good;
      b[good.size() - 12] = lie;
      cases.push_back({"length field " + std::to_string(lie), b});
    }
    // One flipped bit in every byte after the magic and version (those two
    // have messages of their own, below), body and block alike.
    for (std::size_t at = package::kUncompressedSizeOffset; at < good.size(); ++at) {
      ByteVector b = good;
      b[at] ^= static_cast<std::uint8_t>(1u << (at % 8));
      cases.push_back(
          {"bit flipped at " + std::to_string(at) + (at < block ? " (body)" : " (block)"), b});
    }

    const TreeSnapshot before = Snapshot(Game());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      ClearMessages();
      EXPECT_FALSE(ApplyWithKeys(c.bytes, m_keys));
      EXPECT_EQ(Messages(), ErrorBoxes({kRefusal}));
      EXPECT_EQ(Snapshot(Game()), before);
    }
  }
}

// A bzip2 body of several blocks goes to the decoder on threads: signed,
// it is applied by a build without keys (the block after the stream is
// never looked at) and by a keyed one (which hands over only the signed
// bytes), on one thread and on four.
TEST_F(SignedApplierTest, ABzip2BodyOfSeveralBlocksOnThreads) {
  std::string content;
  std::uint32_t x = 12345;
  for (int i = 0; i < 300000; ++i) {
    x = x * 1103515245u + 12345u;
    content.push_back(static_cast<char>('a' + (x >> 16) % 23));
  }
  const ByteVector signedPackage = SignPackage(
      PackageWriter(kVersion).Bzip2(1).Add("data/big.dat", Bytes(content)).Build(), m_publisher);
  for (unsigned threads : {1u, 4u}) {
    for (const PublisherKeys* keys : {static_cast<const PublisherKeys*>(nullptr), &m_keys}) {
      SCOPED_TRACE(std::to_string(threads) + (keys ? " keyed" : " without keys"));
      std::filesystem::remove(Game() / "data/big.dat");
      PutPackage(signedPackage);
      CPatchPackage package(Target(), Sink(),
                            ApplyOptions(keys ? *keys : PublisherKeys(), threads, {}));
      EXPECT_TRUE(package.Apply());
      EXPECT_EQ(Messages(), ErrorBoxes({}));
      EXPECT_EQ(GameFile("data/big.dat"), content);
    }
  }
}

TEST_F(SignedApplierTest, TheRefusalIsAnErrorKindOfItsOwn) {
  PutPackage(Writer(package::Compression::kBzip2).Build());
  const std::optional<PackageError> error = ApplyPackageFile(Target(), KeyedBy(m_keys), nullptr);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, PackageErrorKind::kNoValidSignature);
  EXPECT_EQ(error->package, kName);
  EXPECT_EQ(error->path, PackageDir() + kName);
  EXPECT_FALSE(error->system);
  EXPECT_EQ(PackageErrorText(*error), kRefusal);
}

// A keyed reader judges a block from the file's last bytes: a huge package
// that is unsigned or signed by another key is refused without its body
// being read or a buffer of its size taken (a sparse file of 64 GiB, more
// than the machine's memory), and the verdict comes from that one reading.
TEST_F(SignedApplierTest, AHugeUnsignedOrForeignPackageIsRefusedOnItsLastBytes) {
  const ByteVector small = Writer(package::Compression::kBzip2).Build();
  const ByteVector foreign = SignPackage(small, Key(9));
  const std::uint64_t huge = std::uint64_t{64} << 30;
  struct Case {
    const char* what;
    std::optional<ByteVector> tail;  // written at the very end; nullopt: zero bytes
    Verdict verdict;
  };
  const Case cases[] = {
      {"unsigned", std::nullopt, Verdict::kUnsigned},
      {"another key", ByteVector(foreign.end() - signature::kBlockSize, foreign.end()),
       Verdict::kUnknownKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PutPackage(ByteVector(small.begin(), small.begin() + package::kHeaderSize));
    const std::filesystem::path path = Packages() / kName;
    std::error_code sparse;
    std::filesystem::resize_file(path, huge - (c.tail ? c.tail->size() : 0), sparse);
    // MinGW's resize_file under Wine refuses this length ("File too
    // large"); there the test has nothing to make its file with.
    if (sparse) GTEST_SKIP() << "no file of 64 GiB here: " << sparse.message();
    if (c.tail) {
      std::ofstream out(path, std::ios::binary | std::ios::app);
      out.write(reinterpret_cast<const char*>(c.tail->data()),
                static_cast<std::streamsize>(c.tail->size()));
    }
    ASSERT_EQ(std::filesystem::file_size(path), huge);
    Verification verification;
    const std::optional<PackageError> error =
        ApplyPackageFile(Target(), KeyedBy(m_keys), &verification);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, PackageErrorKind::kNoValidSignature);
    EXPECT_EQ(verification.verdict, c.verdict);
    // verify and inspect read it the same way.
    const SignedPackageRead read = ReadSignedPackage(PackageDir() + kName, m_keys);
    EXPECT_TRUE(read.complete);
    EXPECT_FALSE(read.image);
    EXPECT_EQ(read.verification.verdict, c.verdict);
    std::filesystem::remove(path);
  }
}

TEST_F(SignedApplierTest, HeaderChecksKeepTheirOwnMessages) {
  const ByteVector good = SignPackage(Writer(package::Compression::kBzip2).Build(), m_publisher);
  const TreeSnapshot before = Snapshot(Game());
  ByteVector magic = good;
  magic[0] ^= 1;
  EXPECT_FALSE(ApplyWithKeys(magic, m_keys));
  ByteVector version = good;
  version[package::kVersionOffset] ^= 1;  // 1.2.6 becomes 1.2.7
  EXPECT_FALSE(ApplyWithKeys(version, m_keys));
  // A signed package of another version, renamed: its signed header tells.
  EXPECT_FALSE(ApplyWithKeys(
      SignPackage(
          PackageWriter(PackedVersion::FromParts(1, 2, 5)).Add("b.dat", Bytes("old")).Build(),
          m_publisher),
      m_keys));
  EXPECT_EQ(Messages(),
            ErrorBoxes({std::string(kName) + "不是合法的更新文件!",
                        std::string(kName) + "版本号错误!", std::string(kName) + "版本号错误!"}));
  EXPECT_EQ(Snapshot(Game()), before);
  // A file too short for a header stays a silent failure, as without keys.
  ClearMessages();
  EXPECT_FALSE(ApplyWithKeys(Bytes("VLMR"), m_keys));
  EXPECT_EQ(Messages(), ErrorBoxes({}));
}

}  // namespace
}  // namespace velmora::test
