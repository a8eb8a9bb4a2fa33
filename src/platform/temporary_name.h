// The name a new temporary file is tried under: random, so that another
// process cannot guess it ahead; the twins make the file and try again on a
// clash. Shared by the platform twins.
#pragma once

#include <cstdio>
#include <random>
#include <string>

namespace velmora::platform {

inline std::string TemporaryFileName(const std::string& folder, char separator,
                                     const std::string& prefix, std::random_device& seed) {
  char tag[32];
  std::snprintf(tag, sizeof tag, "%08x%08x.tmp", seed(), seed());
  return folder + separator + prefix + tag;
}

}  // namespace velmora::platform
