/*
 * Carries out `inspect` and `verify` for format-2 packages and gives their exit status. Inspecting
 * reads the package once for its header, sections and signature block state, prints them as result
 * lines, and reads it again for the signature when there are keys to check with. Verifying asks
 * for the signature verdict first and, once that is valid, whether an updater would refuse the
 * package all the same. A package that cannot be read is reported as an error, except where a
 * caller needs a plain verdict and gets a damaged block instead.
 */
#include "inspect_verify.h"

#include <cstdint>
#include <string>

#include "console/console_text.h"
#include "console/output.h"
#include "console/package_report.h"
#include "patch/package2_apply.h"
#include "patch/format2/layout.h"
#include "patch/format1/layout.h"
#include "publish/updater_refusal.h"

namespace velmora::tool {

namespace {

// With keys, the file is verified anew and state is ignored; without keys, state alone picks the
// text, so "signed" then means just that a block is present.
std::string SignatureLine(const std::string& path, const std::string& name,
                          const PublisherKeys& keys, BlockState state) {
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
  // The error is dereferenced unchecked, so an inspection without a header must carry one.
  if (!inspection.header) {
    ReportPackageError(*inspection.error);
    return 1;
  }
  const Package2Header& header = *inspection.header;
  using std::to_string;
  PrintResult("package: " + Shown(name));
  PrintResult("format: 2");
  PrintResult(header.compression == package2::kCompressionXz ? "compression: xz"
                                                             : "compression: zstd");
  PrintResult("version: " + header.version.ToDisplay());
  PrintResult("uncompressed size: " + to_string(header.bodySize));
  PrintResult("signature: " + SignatureLine(path, name, keys, inspection.blockState));
  std::uint64_t copied = 0, added = 0, literal = 0;
  for (const InspectedSection2& listed : inspection.sections) {
    const Section2& section = listed.section;
    if (section.tag == package2::kTagFile) {
      PrintResult("FILE " + Shown(section.name) + " size " + to_string(section.newSize));
    } else if (section.tag == package2::kTagTransformed) {
      // The counts are those of the forms the commands work on.
      PrintResult("XDLT " + Shown(section.name) + " old " + to_string(section.oldSize) + " new " +
                  to_string(section.newSize) + " (" +
                  (section.transform == package2::kTransformLabels ? "labels" : "deflate ranges") +
                  "; forms " + to_string(section.oldFormSize) + ", " +
                  to_string(section.newFormSize) + "): copied " + to_string(listed.copied) +
                  ", added " + to_string(listed.added) + ", literal " + to_string(listed.literal));
    } else {
      PrintResult("DLTA " + Shown(section.name) + " old " + to_string(section.oldSize) + " new " +
                  to_string(section.newSize) + ": copied " + to_string(listed.copied) + ", added " +
                  to_string(listed.added) + ", literal " + to_string(listed.literal));
    }
    // FILE lines show no counts, but whatever counts their sections carry still go into the
    // totals.
    copied += listed.copied;
    added += listed.added;
    literal += listed.literal;
  }
  PrintResult("total: copied " + to_string(copied) + ", added " + to_string(added) + ", literal " +
              to_string(literal) + " bytes");
  // An error can come with a header: the sections listed up to then and their totals are already
  // printed, and the status is still 1.
  if (!inspection.error) return 0;
  ReportPackageError(*inspection.error);
  return 1;
}

// For callers that need a verdict in every case: the read error itself is dropped and becomes a
// fixed damage text.
Verification Package2Verdict(const std::string& path, const PublisherKeys& keys) {
  PackageError error;
  if (std::optional<Verification> verification = VerifyPackage2File(path, path, keys, &error)) {
    return *verification;
  }
  Verification unreadable;
  unreadable.verdict = Verdict::kDamagedBlock;
  unreadable.damage = "the package cannot be read whole";
  return unreadable;
}

int VerifyPackage2Command(const std::string& path, const PublisherKeys& keys) {
  // Either slash ends the directory part: "out/a.bin" gives "a.bin", and a path without one is its
  // own name. The result lines below show the whole path.
  const std::size_t cut = path.find_last_of("/\\");
  const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  PackageError error;
  const std::optional<Verification> verification = VerifyPackage2File(path, name, keys, &error);
  // No verification means no verdict, so the read error is reported in place of a "PACKAGE:
  // VERDICT" line.
  if (!verification) {
    ReportPackageError(error);
    return 1;
  }
  const std::string reason = VerdictText(*verification);
  if (verification->verdict != Verdict::kValid) {
    PrintResult(Shown(path) + ": " + reason);
    return 1;
  }
  // As for format 1: a valid signature on a package every updater refuses
  // is no success for the publisher.
  // The refusal reads the format-2 file itself; it needs only its magic.
  unsigned char magic[4];
  package::WriteLe32(magic, package2::kMagic);
  if (const std::optional<std::string> refusal = UpdaterRefusal(path, magic)) {
    PrintResult(Shown(path) + ": " + reason +
                ", but every updater refuses the package: " + *refusal);
    return 1;
  }
  PrintResult(Shown(path) + ": " + reason);
  return 0;
}

}  // namespace velmora::tool
