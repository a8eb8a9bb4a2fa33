// Presence markers on Windows: named file-mapping objects backed by the
// paging file, in the namespace of the logon session (no "Global\" prefix).
// The object is never mapped; holding a handle is the whole meaning. The
// system removes it with its last handle, however the holders end.
#include <windows.h>

#include "platform/presence_marker.h"
#include "platform/wide_text_win.h"

namespace velmora::platform {

struct PresenceMarker::Impl {
  HANDLE handle = nullptr;

  explicit Impl(HANDLE h) : handle(h) {}
  ~Impl() {
    if (handle != nullptr) CloseHandle(handle);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
};

PresenceMarker::PresenceMarker(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

PresenceMarker::~PresenceMarker() = default;

std::unique_ptr<PresenceMarker> PresenceMarker::Create(const std::string& name,
                                                       CreateResult* result) {
  // Read-write, 8 bytes, default security: the handle is not inheritable.
  const HANDLE handle = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8,
                                           Utf8ToWide(name).c_str());
  const DWORD error = GetLastError();
  if (handle == nullptr) {
    if (result != nullptr) *result = CreateResult::kFailed;
    return nullptr;
  }
  // A creation that finds the object already there still hands out a
  // handle to it, which keeps it alive like any other.
  if (result != nullptr) {
    *result = error == ERROR_ALREADY_EXISTS ? CreateResult::kAlreadyHeld : CreateResult::kCreated;
  }
  return std::unique_ptr<PresenceMarker>(new PresenceMarker(std::make_unique<Impl>(handle)));
}

std::unique_ptr<PresenceMarker> PresenceMarker::Open(const std::string& name) {
  const HANDLE handle = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, Utf8ToWide(name).c_str());
  if (handle == nullptr) return nullptr;
  return std::unique_ptr<PresenceMarker>(new PresenceMarker(std::make_unique<Impl>(handle)));
}

bool PresenceMarker::IsHeld(const std::string& name) { return Open(name) != nullptr; }

}  // namespace velmora::platform
