// Key file trust on Windows: nothing is checked. Who may change a file is
// decided by its access rules, which a folder passes on to what is made in
// it, not by an owner and mode bits; a file an administrator makes belongs
// to the Administrators group rather than to her, so comparing owners would
// refuse ordinary key files. docs/signing.md tells publishers to keep their keys
// in a folder of their own.
#include "keys/key_file_trust.h"

namespace velmora::tool {

std::optional<std::string> KeyFileTrustProblem(const std::filesystem::path&) {
  return std::nullopt;
}

}  // namespace velmora::tool
