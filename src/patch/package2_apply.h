// Applying and inspecting format-2 packages. A package is checked whole
// (signature, layout, every command's range, room on the disk) before the
// first temporary file is made; each target is then built beside itself
// from the installed file and checked against its hash; only when every
// one is built are they put in place by renames, the settings file last.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "install/packed_version.h"
#include "patch/apply_options.h"
#include "patch/bzip2_parallel.h"
#include "patch/format2/reader.h"
#include "patch/package_check.h"
#include "patch/package_error.h"
#include "patch/signature.h"

namespace velmora {

// As ApplyPackageFile, for a format-2 package at packageDir + name:
// nullopt once every target has its new content. The options' progress hook
// receives the compressed bytes of both passes over the body. With keys, a
// package that no key of theirs signed is refused on its last bytes alone;
// *verification (when given) gets the verdict.
[[nodiscard]] std::optional<PackageError> ApplyPackage2File(const PackageTarget& target,
                                                            const ApplyOptions& options,
                                                            Verification* verification);

// ApplyPackage2File with writes nullptr; with writes, the planning pass the
// applier runs first, alone: everything before the first temporary file
// (signature, layout, the targets and the installed files' hashes, the
// space check), judged against *plan where it holds a target (when given),
// then the files it would write listed in *writes, added to *plan, and
// nothing touched: a DLTA target as a MODI (a file that is there
// rewritten), a FILE target as an ADDF.
[[nodiscard]] std::optional<PackageError> CheckOrApplyPackage2File(
    const PackageTarget& target, const ApplyOptions& options, Verification* verification,
    RunPlan* plan, std::vector<PlannedWrite>* writes);

struct InspectedSection2 {
  Section2 section;
  // DLTA: the new bytes its commands copy, add and take as literals.
  std::uint64_t copied = 0;
  std::uint64_t added = 0;
  std::uint64_t literal = 0;
  // ... and that its reference frames make.
  std::uint64_t framed = 0;
};

struct Package2Inspection {
  std::optional<Package2Header> header;
  BlockState blockState = BlockState::kNone;
  // The well-formed sections in order, up to the first invalid one.
  std::vector<InspectedSection2> sections;
  std::optional<PackageError> error;
};

// The verdict on the signature of the format-2 package at path, read in
// one pass; nullopt (and *error) when the file is no readable package.
std::optional<Verification> VerifyPackage2File(const std::string& path, const std::string& name,
                                               const PublisherKeys& keys, PackageError* error);

// Reads path (named name in the error) without checking its version or
// touching any other file.
Package2Inspection InspectPackage2(const std::string& path, const std::string& name);

}  // namespace velmora
