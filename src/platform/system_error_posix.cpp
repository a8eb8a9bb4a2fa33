/*
 * Puts a stored error code into words and tells a full disk from other failures, going by the
 * numbering the code belongs to.
 */
#include "platform/system_error.h"

#include <cerrno>
#include <string>
#include <system_error>

namespace velmora::platform {

std::string SystemErrorText(SystemError error) {
  if (error.source == SystemError::Source::kErrno) {
    return std::generic_category().message(static_cast<int>(error.code));
  }
  if (error.source == SystemError::Source::kWindows)
    return "Windows error " + std::to_string(error.code);
  return std::string();
}

bool MeansDiskFull(SystemError error) {
  // The source is checked first, since the same number means something else in the Windows
  // numbering.
  return error.source == SystemError::Source::kErrno &&
         (error.code == ENOSPC || error.code == EDQUOT);
}

}  // namespace velmora::platform
