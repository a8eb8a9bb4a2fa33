// Where an installed game keeps what the installer reads: the patch
// packages in var/kiv/ and the settings file var\kiv\update.ini, both below
// the game directory. Every path is the directory text with a fixed part
// appended (Joined): nothing is inserted, removed or normalised, so a
// directory that ends in a separator gives two in a row, which the file
// systems accept. The one fixed part that depends on the text is the
// separator of DirectoryWithSeparator, left out when one ends it already.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

class GameFolder {
 public:
  explicit GameFolder(std::string directory) : m_directory(std::move(directory)) {}

  const std::string& Directory() const { return m_directory; }

  // "%s/var/kiv/patch%d.%d.%d.vlmr": where discovery looks a package up.
  // The build is written in full decimal, so a candidate past 65535 can be
  // named.
  std::string PackageLookupPath(std::uint32_t major, std::uint32_t minor, std::int64_t build) const;

  // The builds above after of the packages of major.minor that lie in
  // var/kiv/ under their exact names, in ascending order: what a missing
  // build leaves out, since discovery stops at the first gap. Empty when
  // the folder cannot be listed.
  std::vector<std::uint32_t> PackageBuildsAfter(std::uint32_t major, std::uint32_t minor,
                                                std::int64_t after) const;

  // The directory with a backslash appended unless it already ends in one
  // (a trailing forward slash does not count): the game directory handed to
  // the applier. On POSIX the separator is '/', since there a '\' would be
  // part of the folder's name.
  std::string DirectoryWithSeparator() const;
  // DirectoryWithSeparator() followed by "var/kiv/": the package directory
  // handed to the applier.
  std::string PackageDirectory() const;

  // "%s\var\kiv\update.ini": the settings file (its separators as the
  // system takes them; the directory text stays as it is).
  std::string SettingsFile() const;

  // True when a package Name ('/' or '\' between components) writes the
  // settings file, in any letter case and in every spelling that reaches it
  // ("./var/kiv/update.ini", "var//kiv/update.ini", "var/kiv/update.ini."
  // as Windows takes it): the section that records a package's version.
  static bool IsSettingsFileName(std::string_view name);

 private:
  // The directory text followed by tail, as it is.
  std::string Joined(std::string_view tail) const;

  std::string m_directory;
};

}  // namespace velmora
