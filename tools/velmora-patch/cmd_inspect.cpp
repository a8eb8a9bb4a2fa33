// `velmora-patch inspect` lists the header,
// the signature and the section list, without touching any game file. The
// signature is checked against the given keys, or the built-in ones; the
// exit status tells only whether the package itself is valid (verify is the
// command for signatures).
#include <cstdint>
#include <string>

#include "commands.h"
#include "console/console_text.h"
#include "keys/key_files.h"
#include "options.h"
#include "console/output.h"
#include "console/package_report.h"
#include "patch/package_file.h"
#include "patch/signature.h"
#include "platform/system_error.h"
#include "publish/publish.h"

namespace velmora::tool {

namespace {

// "signature: ..." for the package at path. The section list has read
// the package already; the signature is judged on the last bytes as the
// updaters judge it, and the whole file is read again only for a block by
// one of keys.
std::string SignatureLine(const std::string& path, const std::string& name,
                          const PackageListing& listing, const PublisherKeys& keys) {
  if (listing.format == PackageFormat::kFormat2 && keys.IsEmpty()) {
    switch (listing.blockState) {
      case BlockState::kNone:
        return "unsigned";
      case BlockState::kDamaged:
        return "damaged signature block";
      case BlockState::kPresent:
        break;
    }
    return "signed (not checked: no public key given)";
  }
  const PackageVerification read = VerifyPackage(path, name, keys);
  if (!read.readable)
    return listing.format == PackageFormat::kFormat2 ? "unreadable" : "cannot be read";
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

// Reference frames are named only where a package has them, so that the
// lines of every other package stay as they were.
std::string Framed(std::uint64_t bytes) {
  return bytes == 0 ? std::string() : ", framed " + std::to_string(bytes);
}

void PrintSection(const ListedSection& section) {
  using std::to_string;
  switch (section.kind) {
    case ListedSection::Kind::kModify:
      PrintResult("MODI " + Shown(section.name) + " data " + to_string(section.dataLength) +
                  " final " + to_string(section.finalSize));
      break;
    case ListedSection::Kind::kAdd:
      PrintResult("ADDF " + Shown(section.name) + " data " + to_string(section.dataLength));
      break;
    case ListedSection::Kind::kWholeFile:
      PrintResult("FILE " + Shown(section.name) + " size " + to_string(section.newSize));
      break;
    case ListedSection::Kind::kTransformed:
      PrintResult("XDLT " + Shown(section.name) + " old " + to_string(section.oldSize) + " new " +
                  to_string(section.newSize) + " (" + section.transform + "; forms " +
                  to_string(section.oldFormSize) + ", " + to_string(section.newFormSize) +
                  "): copied " + to_string(section.copied) + ", added " + to_string(section.added) +
                  ", literal " + to_string(section.literal) + Framed(section.framed));
      break;
    case ListedSection::Kind::kDelta:
      PrintResult("DLTA " + Shown(section.name) + " old " + to_string(section.oldSize) + " new " +
                  to_string(section.newSize) + ": copied " + to_string(section.copied) +
                  ", added " + to_string(section.added) + ", literal " +
                  to_string(section.literal) + Framed(section.framed));
      break;
  }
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
  const PackageListing listing = ListPackage(package, name);
  const bool format2 = listing.format == PackageFormat::kFormat2;
  if (!listing.hasHeader) {
    // The player's text for a package that cannot be opened asks to quit
    // the game; a publisher needs the system's reason, and only that.
    if (!format2 && listing.error->kind == PackageErrorKind::kCannotOpenPackage) {
      PrintDiagnostic(Shown(package) +
                      ": cannot open: " + platform::SystemErrorText(listing.error->system));
    } else {
      ReportPackageError(*listing.error);
    }
    return 1;
  }

  PrintResult("package: " + Shown(name));
  if (format2) PrintResult("format: 2");
  PrintResult("compression: " + listing.compression);
  PrintResult("version: " + listing.version.ToDisplay());
  PrintResult("uncompressed size: " + std::to_string(listing.bodySize));
  PrintResult("signature: " + SignatureLine(package, name, listing, keys));
  std::uint64_t copied = 0, added = 0, literal = 0, framed = 0;
  for (const ListedSection& section : listing.sections) {
    PrintSection(section);
    copied += section.copied;
    added += section.added;
    literal += section.literal;
    framed += section.framed;
  }
  if (format2) {
    PrintResult("total: copied " + std::to_string(copied) + ", added " + std::to_string(added) +
                ", literal " + std::to_string(literal) + Framed(framed) + " bytes");
  }
  if (!listing.error) return 0;
  ReportPackageError(*listing.error);
  return 1;
}

}  // namespace velmora::tool
