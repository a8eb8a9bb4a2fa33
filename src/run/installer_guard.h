// The single-instance guard: one installer at a time in a session, whether
// it is the window or `velmora-patch update`. It tests for the installer's
// presence marker and, when no other installer holds it, creates and holds
// it for its own life.
#pragma once

#include <functional>
#include <memory>

#include "run/player_texts.h"
#include "platform/presence_marker.h"

namespace velmora {

// The installer's own presence marker.
inline constexpr const char* kInstallerMarker = "KESTREL_GAME_PATCH_VLMR_2010";

class InstallerGuard {
 public:
  // Tests and, when free, takes the marker. A marker that cannot be created
  // is not an error: the installer runs unguarded. betweenTestAndCreation,
  // when given, runs at the moment between the two where another installer
  // may start first (for the tests of that case).
  explicit InstallerGuard(const std::function<void()>& betweenTestAndCreation = {});
  ~InstallerGuard();
  InstallerGuard(const InstallerGuard&) = delete;
  InstallerGuard& operator=(const InstallerGuard&) = delete;

  // True when another installer holds the marker. The handle that saw it
  // stays open until Release, so that an installer started while the
  // refusal is read is refused too.
  bool Refused() const { return m_refused; }

  // Gives up whatever this guard holds.
  void Release() { m_marker.reset(); }

 private:
  std::unique_ptr<platform::PresenceMarker> m_marker;
  bool m_refused = false;
};

}  // namespace velmora
