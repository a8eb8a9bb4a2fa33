// The parts of the package commands that differ for format 2: inspect's
// listing with the delta commands' totals, verify's one-pass check.
#pragma once

#include <string>

#include "patch/signature.h"

namespace velmora::tool {

// inspect for a format-2 package; the exit status.
int InspectPackage2Command(const std::string& path, const std::string& name,
                           const PublisherKeys& keys);

// The verdict on a format-2 package's signature, as verify gives it; a
// file that cannot be read says so as a damaged block.
Verification Package2Verdict(const std::string& path, const PublisherKeys& keys);

// verify for a format-2 package; the exit status.
int VerifyPackage2Command(const std::string& path, const PublisherKeys& keys);

}  // namespace velmora::tool
