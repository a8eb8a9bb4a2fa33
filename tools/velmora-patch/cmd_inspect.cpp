// `velmora-patch inspect` lists the header,
// the signature and the section list, without touching any game file. The
// signature is checked against the given keys, or the built-in ones; the
// exit status tells only whether the package itself is valid (verify is the
// command for signatures).
#include <string>

#include "commands.h"
#include "console/console_text.h"
#include "keys/key_files.h"
#include "options.h"
#include "console/output.h"
#include "inspect_verify.h"
#include "console/package_report.h"
#include "patch/format2/reader.h"
#include "patch/package_inspect.h"
#include "patch/format1/reader.h"
#include "patch/signature.h"
#include "platform/system_error.h"
#include "publish/publish.h"

namespace velmora::tool {

namespace {

const char* CompressionName(package::Compression compression) {
  return compression == package::Compression::kLzo1x ? "lzo1x" : "bzip2";
}

// "signature: ..." for the package at path. The section list has read
// the package already; the signature is judged on the last bytes as the
// updaters judge it, and the whole file is read again only for a block by
// one of keys.
std::string SignatureLine(const std::string& path, const PublisherKeys& keys) {
  const SignedPackageRead read = ReadSignedPackage(path, keys);
  if (!read.complete) return "cannot be read";
  const Verification& verification = read.verification;
  if (!keys.IsEmpty()) return VerdictText(verification);
  switch (verification.verdict) {
    case Verdict::kUnsigned:
    case Verdict::kDamagedBlock:
      return VerdictText(verification);
    case Verdict::kValid:
    case Verdict::kUnknownKey:
    case Verdict::kBadSignature:
      break;
  }
  return "signed by key " + KeyIdText(verification.keyId) + " (not checked: no public key given)";
}

}  // namespace

constexpr OptionSpec kInspectOptions[] = {kCheckKeysOption};

const CommandSpec kInspectCommand{
    .name = "inspect", .run = RunInspect, .operands = "PACKAGE", .options = kInspectOptions};

int RunInspect(const Args& args) {
  ReadOptions options;
  if (auto problem = ReadCommandLine(kInspectCommand, args, &options)) {
    return UsageError(*problem);
  }
  if (options.Positional().size() != 1) return UsageError("'inspect' takes one PACKAGE");
  const std::vector<std::string> keyFiles = options.Values("--public-key");
  const std::string& package = options.Positional().front();
  const std::size_t cut = package.find_last_of("/\\");
  const std::string name = cut == std::string::npos ? package : package.substr(cut + 1);
  if (name.empty()) return UsageError("PACKAGE names a directory, not a package file");

  const PublisherKeys keys = KeysToCheckWith(keyFiles);
  if (IsPackage2File(package)) return InspectPackage2Command(package, name, keys);

  const PackageInspection inspection = InspectPackage(package, name);
  if (!inspection.header) {
    // The player's text for a package that cannot be opened asks to quit
    // the game; a publisher needs the system's reason, and only that.
    if (inspection.error->kind == PackageErrorKind::kCannotOpenPackage) {
      PrintDiagnostic(Shown(package) +
                      ": cannot open: " + platform::SystemErrorText(inspection.error->system));
    } else {
      ReportPackageError(*inspection.error);
    }
    return 1;
  }

  const PackageHeader& header = *inspection.header;
  PrintResult("package: " + Shown(name));
  PrintResult(std::string("compression: ") + CompressionName(header.compression));
  PrintResult("version: " + header.version.ToDisplay());
  PrintResult("uncompressed size: " + std::to_string(header.uncompressedSize));
  PrintResult("signature: " + SignatureLine(package, keys));
  for (const InspectedSection& section : inspection.sections) {
    if (section.tag == package::kTagModify) {
      PrintResult("MODI " + Shown(section.name) + " data " + std::to_string(section.dataLength) +
                  " final " + std::to_string(section.finalSize));
    } else {
      PrintResult("ADDF " + Shown(section.name) + " data " + std::to_string(section.dataLength));
    }
  }
  if (!inspection.error) return 0;
  ReportPackageError(*inspection.error);
  return 1;
}

}  // namespace velmora::tool
