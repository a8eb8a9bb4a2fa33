// Feeds arbitrary bytes to the signature-block reader and the signature
// check, to the decoder and section walk in memory, and to the patch
// applier as a package, against a game folder that is made afresh for
// every input.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <system_error>

#include "fuzz_key.h"
#include "patch/package_apply.h"
#include "patch/format1/layout.h"
#include "patch/format1/reader.h"
#include "patch/signature.h"

namespace {

// Declared sizes beyond this are allocation tests, not format tests: the
// buffer would exceed the fuzzer's memory limit without exercising any
// more of the reader.
constexpr std::uint32_t kMaxDeclaredSize = 16u << 20;

constexpr const char* kName = "patch1.2.6.vlmr";

void WriteFile(const std::filesystem::path& path, const void* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// The scratch folder of this fuzzing process, removed when it ends.
class Workspace {
 public:
  Workspace() {
    std::random_device random;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::filesystem::path candidate =
          base / ("velmora-fuzz-" + std::to_string(random()) + std::to_string(random()));
      std::error_code error;
      if (std::filesystem::create_directory(candidate, error)) {
        m_root = candidate;
        break;
      }
    }
    if (m_root.empty()) std::abort();
    std::filesystem::create_directory(m_root / "packages");
  }
  ~Workspace() {
    std::error_code error;
    std::filesystem::remove_all(m_root, error);
  }

  // A small game folder in its initial state.
  void ResetGame() const {
    std::error_code error;
    std::filesystem::remove_all(Game(), error);
    std::filesystem::create_directories(Game() / "data/maps");
    WriteFile(Game() / "data/a.dat", "0123456789abcdef", 16);
    WriteFile(Game() / "b.dat", "bbbb", 4);
  }

  std::filesystem::path Game() const { return m_root / "game"; }
  std::filesystem::path Packages() const { return m_root / "packages"; }

 private:
  std::filesystem::path m_root;
};

const Workspace& TheWorkspace() {
  static const Workspace workspace;
  return workspace;
}

const velmora::PublisherKeys& FuzzKeys() {
  static const velmora::PublisherKeys keys({velmora::fuzz::FuzzSecretKey().Public()});
  return keys;
}

// The block reader and the check: whatever the bytes, the signed part lies
// within the file, and a block found is exactly the file's last bytes.
void CheckSignature(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> file(data, size);
  const velmora::BlockSearch block = velmora::FindSignatureBlock(file);
  if (block.signedLength > size) std::abort();
  if (block.state == velmora::BlockState::kPresent &&
      block.signedLength + velmora::signature::kBlockSize != size) {
    std::abort();
  }
  if (block.state != velmora::BlockState::kPresent && block.signedLength != size) std::abort();
  const velmora::Verification verification =
      velmora::VerifyPackage(velmora::PackageImage(file), FuzzKeys());
  if (verification.signedLength != block.signedLength) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size >= velmora::package::kHeaderSize &&
      velmora::package::ReadLe32(data + velmora::package::kUncompressedSizeOffset) >
          kMaxDeclaredSize) {
    return 0;
  }
  CheckSignature(data, size);

  // The decoder and section walk from memory, as the publisher's
  // checks use them; then the applier on the disk.
  {
    velmora::PackedVersion version;
    if (size >= 8) version = velmora::PackedVersion(velmora::package::ReadLe32(data + 4));
    (void)velmora::CheckPackageBytes({data, size}, kName, kName, version,
                                     velmora::DecodeOptions());
  }

  const Workspace& workspace = TheWorkspace();
  workspace.ResetGame();
  WriteFile(workspace.Packages() / kName, data, size);

  // Expect the version the input carries, so the fuzzer gets past the
  // version check without guessing 32 bits.
  velmora::PackedVersion version;
  if (size >= 8) version = velmora::PackedVersion(velmora::package::ReadLe32(data + 4));

  const std::string packageDir = workspace.Packages().string() + "/";
  const std::string gameDir = workspace.Game().string() + "/";
  const velmora::PackageTarget target{kName, version, packageDir, gameDir};
  (void)velmora::ApplyPackageFile(target, velmora::ApplyOptions(velmora::PublisherKeys(), 0, {}),
                                  nullptr);

  // The same bytes through a keyed applier: the signed seeds reach the
  // decompressors through the signature check, their mutations its refusal.
  workspace.ResetGame();
  (void)velmora::ApplyPackageFile(target, velmora::ApplyOptions(FuzzKeys(), 0, {}), nullptr);
  return 0;
}
