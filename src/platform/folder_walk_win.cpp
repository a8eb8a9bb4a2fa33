// Listings by FindFirstFileW and statuses by GetFileAttributesExW; a
// reparse point (a symbolic link or junction) is reported as a link and
// never entered.
#include <windows.h>

#include "platform/folder_walk.h"
#include "platform/wide_text_win.h"

namespace velmora::platform {

namespace {

EntryKind KindOf(DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return EntryKind::kLink;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryKind::kFolder;
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return EntryKind::kOther;
  return EntryKind::kFile;
}

std::int64_t Ticks(const FILETIME& time) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                                   time.dwLowDateTime);
}

class FindHandle {
 public:
  explicit FindHandle(HANDLE handle) : m_handle(handle) {}
  ~FindHandle() {
    if (m_handle != INVALID_HANDLE_VALUE) ::FindClose(m_handle);
  }
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;
  HANDLE Get() const { return m_handle; }

 private:
  HANDLE m_handle;
};

}  // namespace

std::optional<PathStatus> StatusOf(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(Utf8ToWide(path).c_str(), GetFileExInfoStandard, &data)) {
    return std::nullopt;
  }
  return PathStatus{KindOf(data.dwFileAttributes),
                    (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow,
                    Ticks(data.ftLastWriteTime)};
}

bool ListFolder(const std::string& path, std::vector<FolderEntry>* entries) {
  WIN32_FIND_DATAW data{};
  const FindHandle find(::FindFirstFileW(Utf8ToWide(path + "\\*").c_str(), &data));
  if (find.Get() == INVALID_HANDLE_VALUE) return false;
  do {
    const std::wstring_view name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    entries->push_back({WideToUtf8(name), KindOf(data.dwFileAttributes)});
  } while (::FindNextFileW(find.Get(), &data));
  return true;
}

}  // namespace velmora::platform
