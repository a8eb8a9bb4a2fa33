// Presence markers: a program announces that it runs by holding a named
// marker for its whole life; others test by name whether it is held.
//
// Windows: named file-mapping objects in the logon session's namespace.
// POSIX: a lock on a file named after the marker in the user's runtime
// directory. Either way the marker vanishes with its last holder, however
// that holder ends.
#pragma once

#include <memory>
#include <string>

namespace velmora::platform {

class PresenceMarker {
 public:
  enum class CreateResult {
    kCreated,      // this object now holds the marker
    kAlreadyHeld,  // someone else created it between test and creation
    kFailed,       // could not be created; nothing is held
  };

  // Creates (and holds) the marker of that name. *result tells how it went;
  // the returned object is nullptr unless the result is kCreated or, for a
  // marker that already existed, when the platform hands out a handle that
  // still counts as holding it (Windows does); holding it keeps it alive.
  static std::unique_ptr<PresenceMarker> Create(const std::string& name, CreateResult* result);

  // Opens an existing marker by name (full access, not inheritable). A
  // non-null result holds the marker, like any open handle, until destroyed.
  static std::unique_ptr<PresenceMarker> Open(const std::string& name);

  // Opens and closes at once: true when a marker of that name is held.
  static bool IsHeld(const std::string& name);

  ~PresenceMarker();
  PresenceMarker(const PresenceMarker&) = delete;
  PresenceMarker& operator=(const PresenceMarker&) = delete;

  struct Impl;

 private:
  explicit PresenceMarker(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

}  // namespace velmora::platform
