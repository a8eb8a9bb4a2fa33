/*
 * Lists what a format 2 package holds and judges its signature. Inspection prints the header and
 * sections to standard output and asks for a verdict only when keys were given, while the verify
 * command prints the verdict alone. Both commands return 0 on success and 1 on failure.
 */
#include "package2_commands.h"

#include <cinttypes>
#include <cstdio>

#include "console_text.h"
#include "package_report.h"
#include "patch/package2_apply.h"

namespace velmora::tool {

namespace {

std::string SignatureLine(const std::string& path, const std::string& name,
                          const PublisherKeys& keys, BlockState state) {
  // With keys, the file is verified by path and state is ignored; without them, only the block
  // state that the inspection found can be reported.
  if (!keys.IsEmpty()) {
    PackageError error;
    const std::optional<Verification> verification = VerifyPackage2File(path, name, keys, &error);
    return verification ? VerdictText(*verification) : "unreadable";
  }
  switch (state) {
    case BlockState::kNone:
      return "unsigned";
    case BlockState::kDamaged:
      return "damaged signature block";
    case BlockState::kPresent:
      break;
  }
  return "signed (not checked: no public key given)";
}

}  // namespace

int InspectPackage2Command(const std::string& path, const std::string& name,
                           const PublisherKeys& keys) {
  const Package2Inspection inspection = InspectPackage2(path, name);
  // Without a header there is nothing to list, and error is read unchecked, so InspectPackage2
  // must have set it. An error beside a header is handled after the listing.
  if (!inspection.header) {
    ReportPackageError(*inspection.error);
    return 1;
  }
  const Package2Header& header = *inspection.header;
  std::printf("package: %s\n", Shown(name).c_str());
  std::printf("format: 2\n");
  std::printf("compression: zstd\n");
  std::printf("version: %s\n", header.version.ToDisplay().c_str());
  std::printf("uncompressed size: %" PRIu64 "\n", header.bodySize);
  std::printf("signature: %s\n", SignatureLine(path, name, keys, inspection.blockState).c_str());
  std::uint64_t copied = 0, added = 0, literal = 0;
  for (const InspectedSection2& listed : inspection.sections) {
    const Section2& section = listed.section;
    if (section.tag == package2::kTagFile) {
      std::printf("FILE %s size %" PRIu64 "\n", Shown(section.name).c_str(), section.newSize);
    } else {
      std::printf("DLTA %s old %" PRIu64 " new %" PRIu64 ": copied %" PRIu64 ", added %" PRIu64
                  ", literal %" PRIu64 "\n",
                  Shown(section.name).c_str(), section.oldSize, section.newSize, listed.copied,
                  listed.added, listed.literal);
    }
    copied += listed.copied;
    added += listed.added;
    literal += listed.literal;
  }
  std::printf("total: copied %" PRIu64 ", added %" PRIu64 ", literal %" PRIu64 " bytes\n", copied,
              added, literal);
  // Standard output is flushed before the error goes to standard error, so the listing comes first
  // where both reach one terminal.
  std::fflush(stdout);
  if (!inspection.error) return 0;
  ReportPackageError(*inspection.error);
  return 1;
}

Verification Package2Verdict(const std::string& path, const PublisherKeys& keys) {
  PackageError error;
  if (std::optional<Verification> verification = VerifyPackage2File(path, path, keys, &error)) {
    return *verification;
  }
  // A file that cannot be verified is folded into the damaged verdict, so callers get a
  // Verification in either case; the details in error are dropped.
  Verification unreadable;
  unreadable.verdict = Verdict::kDamagedBlock;
  unreadable.damage = "the package cannot be read whole";
  return unreadable;
}

int VerifyPackage2Command(const std::string& path, const PublisherKeys& keys) {
  // Both separators count on every system: "a/b\c.vlmr" gives the name "c.vlmr", and a path
  // without one is used whole.
  const std::size_t cut = path.find_last_of("/\\");
  const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  PackageError error;
  const std::optional<Verification> verification = VerifyPackage2File(path, name, keys, &error);
  if (!verification) {
    ReportPackageError(error);
    return 1;
  }
  const std::string reason = VerdictText(*verification);
  // Only kValid returns 0; any other verdict goes to standard error and returns 1.
  if (verification->verdict == Verdict::kValid) {
    std::printf("%s: %s\n", Shown(path).c_str(), reason.c_str());
    return 0;
  }
  std::fprintf(stderr, "velmora-patch: %s: %s\n", Shown(path).c_str(), reason.c_str());
  return 1;
}

}  // namespace velmora::tool
