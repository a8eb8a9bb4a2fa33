// Replacing a file on Windows: ReplaceFileW puts the new file in the old
// one's place and carries over its attributes, access rules and owner, so
// only what it cannot keep is refused first: a read-only file, and one with
// other hard links, which would go on holding the unsigned bytes.
#include <windows.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

#include "console/console_text.h"
#include "platform/system_error.h"
#include "publish/publish.h"
#include "publish/replace_file.h"

namespace velmora::tool {

namespace {

std::string LastErrorText() {
  return platform::SystemErrorText(platform::SystemError::FromWindows(GetLastError()));
}

// Closes the handle and removes the new file unless it took the old one's
// place.
class NewFile {
 public:
  NewFile(std::wstring path, HANDLE handle) : m_path(std::move(path)), m_handle(handle) {}
  ~NewFile() {
    if (m_handle != INVALID_HANDLE_VALUE) CloseHandle(m_handle);
    if (!m_placed) DeleteFileW(m_path.c_str());
  }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  HANDLE Handle() const { return m_handle; }
  bool Close() {
    const HANDLE handle = m_handle;
    m_handle = INVALID_HANDLE_VALUE;
    return CloseHandle(handle) != 0;
  }
  void Placed() { m_placed = true; }

 private:
  std::wstring m_path;
  HANDLE m_handle;
  bool m_placed = false;
};

}  // namespace

void ReplaceFileKeepingIt(const std::filesystem::path& given, std::span<const std::uint8_t> bytes) {
  const std::string shown = Shown(Utf8FromPath(given));
  // ReplaceFileW finds the folder from the names it is given; Wine's takes
  // a bare file name for none at all.
  std::error_code absoluteError;
  const std::filesystem::path absolute = std::filesystem::absolute(given, absoluteError);
  const std::filesystem::path& path = absoluteError ? given : absolute;
  const auto failed = [&](const std::string& what) {
    return std::runtime_error(what + " '" + shown + "': " + LastErrorText());
  };
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) throw failed("cannot read");
  if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    throw std::runtime_error("'" + shown + "' is not a regular file");
  }
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    throw std::runtime_error("'" + shown + "' is read-only; make it writable to sign it");
  }
  {
    const HANDLE old = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (old == INVALID_HANDLE_VALUE) throw failed("cannot read");
    BY_HANDLE_FILE_INFORMATION information{};
    const bool known = GetFileInformationByHandle(old, &information) != 0;
    CloseHandle(old);
    if (known && information.nNumberOfLinks > 1) {
      throw std::runtime_error("'" + shown + "' has " + std::to_string(information.nNumberOfLinks) +
                               " hard links, and signing makes a new file that the other names "
                               "would not see; sign a copy with one name instead");
    }
  }

  std::random_device random;
  const std::wstring newPath = path.wstring() + L".tmp" + std::to_wstring(random());
  const HANDLE handle = CreateFileW(newPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw failed("cannot create a new file next to");
  NewFile file(newPath, handle);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data() + done, piece, &written, nullptr) || written == 0) {
      throw failed("cannot write the signed");
    }
    done += written;
  }
  if (!FlushFileBuffers(handle)) throw failed("cannot write the signed");
  if (!file.Close()) throw failed("cannot write the signed");
  if (!ReplaceFileW(path.c_str(), newPath.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                    nullptr, nullptr)) {
    throw failed("cannot replace");
  }
  file.Placed();
}

}  // namespace velmora::tool
