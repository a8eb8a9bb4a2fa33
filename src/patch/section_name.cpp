/*
 * Judges whether a section name, appended to the game folder, stays below it and reaches a file,
 * and creates the folders such a name needs. FindNameEscape looks at the start of the name first,
 * then at its components, asking IsReservedDeviceName about them. CheckSectionName puts the
 * stricter publishing rules around that result and words the problem. CreateTargetDirectories uses
 * FirstFolderOfName to leave the top folder out of what it creates.
 */
#include "patch/section_name.h"

#include "platform/file.h"

namespace velmora {

bool IsReservedDeviceName(std::string_view component) {
  // Windows takes the part before the first '.' (or ':'), without trailing
  // spaces, as the device, whatever follows: "com1.dat" and "NUL .txt" are
  // devices too.
  std::string_view base = component.substr(0, component.find_first_of(".:"));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  // Only ASCII letters are raised, so the locale plays no part and the UTF-8 bytes of the
  // superscript digits stay as they are.
  std::string upper(base);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
      upper == "CONOUT$") {
    return true;
  }
  if (upper.size() < 4 || (upper.compare(0, 3, "COM") != 0 && upper.compare(0, 3, "LPT") != 0)) {
    return false;
  }
  // One digit only: "COM1" leaves "1" and is a device, "COM10" leaves "10" and is an ordinary
  // name.
  const std::string_view number = std::string_view(upper).substr(3);
  // Windows counts the superscript digits 1 to 3 as port numbers as well.
  return (number.size() == 1 && number[0] >= '1' && number[0] <= '9') || number == "\xC2\xB9" ||
         number == "\xC2\xB2" || number == "\xC2\xB3";
}

std::optional<NameEscape> FindNameEscape(std::string_view name, std::string_view* component) {
  if (name.empty()) return std::nullopt;
  // An absolute path, a UNC or device path (\\server\..., \\?\...).
  if (name.front() == '/' || name.front() == '\\') return NameEscape::kAbsolute;
  // A drive prefix: C:, C:\..., C:name.
  if (name.size() >= 2 && name[1] == ':') {
    const char c = name[0];
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return NameEscape::kDrivePrefix;
  }
  std::size_t start = 0;
  // start may equal the size: "a/" gives "a", then an empty part that matches nothing, and start
  // becomes 3 and ends the loop.
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    const bool parent = part == "..";
    if (parent || IsReservedDeviceName(part)) {
      if (component != nullptr) *component = part;
      return parent ? NameEscape::kParent : NameEscape::kDeviceName;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> CheckSectionName(const std::string& name) {
  if (name.empty()) return "an empty name";
  if (name.find('\0') != std::string::npos) return "a NUL byte in the name";
  std::string_view component;
  const std::optional<NameEscape> escape = FindNameEscape(name, &component);
  if (escape == NameEscape::kAbsolute) return "an absolute name";
  // Covers kDrivePrefix too, and comes before the component results: "COM1:x" is reported for its
  // ':', not as a device.
  if (name.find(':') != std::string::npos) return "a drive or device prefix (':') in the name";
  if (escape == NameEscape::kParent) return "a '..' component that would leave the game folder";
  if (escape == NameEscape::kDeviceName) {
    // Appended rather than "'" + string: GCC 12 at -O3 takes the insert at
    // the front for an overlapping copy (-Wrestrict).
    std::string reason = "'";
    reason.append(component);
    reason +=
        "' is a Windows device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9), "
        "which reaches a device instead of a file";
    return reason;
  }
  // Each present kind has returned by now; a kind added later is still refused here.
  if (escape) return "a name that would leave the game folder";
  const char last = name.back();
  if (last == '/' || last == '\\') return "a name that ends in a separator";
  return std::nullopt;
}

std::optional<std::string_view> FirstFolderOfName(std::string_view name) {
  const std::size_t slash = name.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return name.substr(0, slash);
}

std::vector<std::string> CreateTargetDirectories(const std::string& name, const std::string& target,
                                                 std::size_t nameStart) {
  const std::optional<std::string_view> first = FirstFolderOfName(name);
  if (!first) return {};
  // Where in target each folder below the first ends. For "a/b/c.txt" with nameStart 10 the search
  // begins at 2, finds the '/' at 3 and stores 13; "a/c.txt" stores nothing.
  std::vector<std::size_t> ends;
  for (std::size_t at = name.find('/', first->size() + 1); at != std::string::npos;
       at = name.find('/', at + 1)) {
    ends.push_back(nameStart + at);
  }
  return platform::CreateDirectoriesOnTheWay(target.substr(0, nameStart), target, ends);
}

}  // namespace velmora
