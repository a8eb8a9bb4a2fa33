// A package checked as far as it can be without writing: what `apply
// --dry-run` and `update --dry-run` report. It loads the package as the
// applier does (header, version, signature, decoding) and walks the same
// sections, so a package that passes here fails in the applier only for
// what a write itself can meet (a full disk, a file that cannot be
// written).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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

// What the packages planned so far in one run leave in the game folder,
// by the same-file form of their Names: the files they write and, where a
// package says it, what those hold. A dry run over several packages plans
// each against what the ones before it would have made, as the run itself
// meets it on the disk.
class RunPlan {
 public:
  struct Content {
    // Known for a whole file and a delta's result; a patch in place
    // (format 1) leaves it unknown.
    std::optional<std::uint64_t> size;
    std::optional<std::array<std::uint8_t, 32>> hash;  // BLAKE2b-256
  };
  // What an earlier package leaves at name, or nullptr when none writes it.
  const Content* Find(std::string_view name) const;
  void Writes(std::string_view name, Content content);

 private:
  // Files by a digest of their Name's same-file form: a few dozen bytes a
  // file, however long its Name.
  using NameDigest = std::array<std::uint8_t, 16>;
  static NameDigest Digest(std::string_view name);
  std::map<NameDigest, Content> m_files;
};

// Does everything ApplyPackageFile does before its first write, with the
// same arguments and the same errors, and touches nothing: the one planning
// pass of a package, which the applier of format 2 runs itself before it
// builds anything. Each MODI or DLTA target must exist and open as the
// applier opens it (a link leading out of the game folder is refused), a
// DLTA target must hold the version it expects, the first folder of each
// added Name must exist (the applier creates only the folders below it),
// and a whole file may not take the place of a folder. *plan holds what
// packages planned earlier in the same run leave, which counts instead of
// the disk; what this package writes is added to it. nullopt when the
// applier would get as far as writing every section, with *writes listing
// them in order. *verification (when given) gets the signature verdict of
// the one reading of the file.
[[nodiscard]] std::optional<PackageError> CheckPackageFile(const PackageTarget& target,
                                                           const ApplyOptions& options,
                                                           RunPlan* plan,
                                                           std::vector<PlannedWrite>* writes,
                                                           Verification* verification);

}  // namespace velmora
