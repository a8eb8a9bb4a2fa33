#include "run/installer_guard.h"

namespace velmora {

using platform::PresenceMarker;

InstallerGuard::InstallerGuard(const std::function<void()>& betweenTestAndCreation) {
  m_marker = PresenceMarker::Open(kInstallerMarker);
  if (m_marker) {
    m_refused = true;
    return;
  }
  if (betweenTestAndCreation) betweenTestAndCreation();
  PresenceMarker::CreateResult created = PresenceMarker::CreateResult::kFailed;
  m_marker = PresenceMarker::Create(kInstallerMarker, &created);
  // kAlreadyHeld: another installer created the marker between the test and
  // now. kFailed: nothing is held, and the installer runs all the same.
  m_refused = created == PresenceMarker::CreateResult::kAlreadyHeld;
}

InstallerGuard::~InstallerGuard() = default;

}  // namespace velmora
