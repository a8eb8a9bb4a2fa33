// The rule for a section's Name, in one place for the readers of both
// package formats, the appliers and the publishing tools: which Names stay
// inside the game folder, what a publisher is held to beyond that, and
// which folders adding a file may create. Packages are made on one system
// and applied on another, so every part holds on every platform.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// How a Name (UTF-8) would leave the directory it is appended to.
enum class NameEscape {
  kAbsolute,     // begins with a separator: a root, UNC or device path
  kDrivePrefix,  // C:, C:\..., C:name
  kParent,       // a ".." component
  kDeviceName,   // a component that is a Windows device name (NUL, COM1, ...)
};

// The first way name would leave its directory, or nullopt when it stays
// below it; *component, when given, receives the component at fault (for
// kParent and kDeviceName).
std::optional<NameEscape> FindNameEscape(std::string_view name,
                                         std::string_view* component = nullptr);

// True when a Name (UTF-8) would stay below the directory it is appended to
// and reach a file there: no component is a reserved Windows device name.
// Packages are made on one system and applied on another, so this holds on
// every platform.
inline bool NameStaysInside(std::string_view name) { return !FindNameEscape(name); }

// True when one Name component is a Windows device (CON, PRN, AUX, NUL,
// COM1-COM9, LPT1-LPT9, CONIN$, CONOUT$) in any letter case, also with an
// extension or trailing dots or spaces ("com1.dat", "NUL .txt").
bool IsReservedDeviceName(std::string_view component);

// A Name as a publisher may give it: the applier's rule above, and also
// not empty, no NUL, no ':' anywhere (a stream or device name on Windows)
// and a file rather than a folder. Returns the problem, or nullopt.
std::optional<std::string> CheckSectionName(const std::string& name);

// Adding a file creates the folders of its Name below the first one, which
// must exist already: the game's own top-level folders are never made by a
// package. The first folder of name, or nullopt for a Name in the game
// folder itself.
std::optional<std::string_view> FirstFolderOfName(std::string_view name);

// Creates the folders that adding the file target makes, target being
// name's system form appended to nameStart bytes of game directory (the
// same length as name, so its separators are at the same places).
// Failures are expected (the folder exists, the first one is missing) and
// left to the write of the file itself to report; nothing is made through
// a folder that leads out of the game directory. Returns the folders made,
// in the order they were made.
std::vector<std::string> CreateTargetDirectories(const std::string& name, const std::string& target,
                                                 std::size_t nameStart);

}  // namespace velmora
