// A package checked as far as it can be without writing: what `apply
// --dry-run` and `update --dry-run` report. It loads the package as the
// applier does (header, version, signature, decoding) and walks the same
// sections, so a package that passes here fails in the applier only for
// what a write itself can meet (a full disk, a file that cannot be
// written).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "install/packed_version.h"
#include "patch/apply_options.h"
#include "patch/bzip2_parallel.h"
#include "patch/package_error.h"
#include "patch/signature.h"

namespace velmora {

// One write the applier would make: a section's tag and Name, the target's
// path (the game directory followed by the Name) and the bytes it would
// hold: the Final size of a MODI section, the Data length of an ADDF one.
struct PlannedWrite {
  std::uint32_t tag = 0;
  std::string name;
  std::string target;
  std::uint64_t size = 0;
  bool operator==(const PlannedWrite&) const = default;
};

// Does everything ApplyPackageFile does before its first write, with the
// same arguments and the same errors, and touches nothing: each MODI target
// must exist and open for reading, and the first folder of each ADDF Name
// must exist (the applier creates only the folders below it). *added holds
// the targets that packages checked earlier in the same run would create,
// which count as present; this package's ADDF targets are added to it.
// nullopt when the applier would get as far as writing every section, with
// *writes listing them in order. *verification (when given) gets the
// signature verdict of the one reading of the file.
[[nodiscard]] std::optional<PackageError> CheckPackageFile(const PackageTarget& target,
                                                           const ApplyOptions& options,
                                                           std::set<std::string>* added,
                                                           std::vector<PlannedWrite>* writes,
                                                           Verification* verification);

}  // namespace velmora
