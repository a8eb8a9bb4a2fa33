// velmora-patch inspect PACKAGE [--public-key PUBLIC_FILE...]: the header,
// the signature and the section list, without touching any game file. The
// signature is checked against the given keys, or the built-in ones; the
// exit status tells only whether the package itself is valid (verify is the
// command for signatures).
#include <cstdio>
#include <string>

#include "commands.h"
#include "console_text.h"
#include "key_files.h"
#include "package2_commands.h"
#include "package_report.h"
#include "patch/package2_reader.h"
#include "patch/package_inspect.h"
#include "patch/signature.h"
#include "publish.h"

namespace velmora::tool {

namespace {

const char* CompressionName(package::Compression compression) {
  // Any value other than kLzo1x is shown as bzip2.
  return compression == package::Compression::kLzo1x ? "lzo1x" : "bzip2";
}

// "signature: ..." for the package at path.
std::string SignatureLine(const std::string& path, const PublisherKeys& keys) {
  const PackageImage image = ReadPackageImage(PathFromUtf8(path));
  // With keys the verdict is the whole answer. Without them the block is only located and
  // described, and nothing is verified.
  if (!keys.IsEmpty()) return VerdictText(VerifyPackage(image, keys));
  const BlockSearch block = FindSignatureBlock(image.File());
  switch (block.state) {
    case BlockState::kNone:
      return "unsigned";
    case BlockState::kDamaged:
      return "damaged signature block: " + block.damage;
    case BlockState::kPresent:
      break;
  }
  // The key id comes from the block itself, so at this point it is a claim, not a proven signer.
  return "signed by key " + KeyIdText(block.keyId) + " (not checked: no public key given)";
}

}  // namespace

int RunInspect(const Args& arguments) {
  Args args = arguments;
  std::vector<std::string> keyFiles;
  if (auto problem = TakePublicKeyFiles(args, &keyFiles)) return UsageError(*problem);
  if (args.size() != 1) return UsageError("'inspect' takes one PACKAGE");
  const std::string& package = args.front();
  const std::size_t cut = package.find_last_of("/\\");
  const std::string name = cut == std::string::npos ? package : package.substr(cut + 1);
  if (name.empty()) return UsageError("PACKAGE names a directory, not a package file");

  // Loaded before the format is known, since both formats report on the signature.
  const PublisherKeys keys = KeysToCheckWith(keyFiles);
  // The other package format has its own report and exit status; nothing below runs for it.
  if (IsPackage2File(package)) return InspectPackage2Command(package, name, keys);

  const PackageInspection inspection = InspectPackage(package, name);
  // Without a header there is nothing to list. The error is read unchecked here, so InspectPackage
  // must set it whenever the header is absent.
  if (!inspection.header) {
    ReportPackageError(*inspection.error);
    return 1;
  }

  const PackageHeader& header = *inspection.header;
  std::printf("package: %s\n", Shown(name).c_str());
  std::printf("compression: %s\n", CompressionName(header.compression));
  std::printf("version: %s\n", header.version.ToDisplay().c_str());
  std::printf("uncompressed size: %u\n", static_cast<unsigned>(header.uncompressedSize));
  std::printf("signature: %s\n", SignatureLine(package, keys).c_str());
  // The sections found are listed even when the inspection also ended in an error, which shows how
  // far the package could be read. A tag other than kTagModify is printed as ADDF, without a final
  // size.
  for (const InspectedSection& section : inspection.sections) {
    if (section.tag == package::kTagModify) {
      std::printf("MODI %s data %u final %u\n", Shown(section.name).c_str(),
                  static_cast<unsigned>(section.dataLength),
                  static_cast<unsigned>(section.finalSize));
    } else {
      std::printf("ADDF %s data %u\n", Shown(section.name).c_str(),
                  static_cast<unsigned>(section.dataLength));
    }
  }
  // Standard output may be buffered; flushing it first puts the listing ahead of the error report
  // when both go to the same place.
  std::fflush(stdout);
  // Only the inspection's error decides the status: a bad or missing signature printed above still
  // gives 0.
  if (!inspection.error) return 0;
  ReportPackageError(*inspection.error);
  return 1;
}

}  // namespace velmora::tool
