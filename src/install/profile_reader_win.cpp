// The settings file on Windows: the system's private-profile reader, with
// the 1024-character value buffer, through its wide form so that paths
// with any characters work.
#include <windows.h>

#include <string>

#include "install/profile_reader.h"
#include "platform/wide_text_win.h"

namespace velmora {

std::string ReadProfileSetting(const std::string& path, const std::string& key,
                               const std::string& defaultValue) {
  wchar_t buffer[kSettingValueLimit + 1] = {};
  const DWORD length = GetPrivateProfileStringW(
      L"Setting", platform::Utf8ToWide(key).c_str(), platform::Utf8ToWide(defaultValue).c_str(),
      buffer, static_cast<DWORD>(kSettingValueLimit + 1), platform::Utf8ToWide(path).c_str());
  return platform::WideToUtf8(std::wstring_view(buffer, length));
}

}  // namespace velmora
