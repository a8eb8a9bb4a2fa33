// A game version in one 32-bit value: major in bits 24-31, minor in
// bits 16-23, build in bits 0-15, all unsigned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

class PackedVersion {
 public:
  constexpr PackedVersion() = default;
  constexpr explicit PackedVersion(std::uint32_t value) : m_value(value) {}
  static constexpr PackedVersion FromParts(std::uint32_t major, std::uint32_t minor,
                                           std::uint32_t build) {
    return PackedVersion(((major & 0xFFu) << 24) | ((minor & 0xFFu) << 16) | (build & 0xFFFFu));
  }

  constexpr std::uint32_t Value() const { return m_value; }
  constexpr std::uint32_t Major() const { return m_value >> 24; }
  constexpr std::uint32_t Minor() const { return (m_value >> 16) & 0xFFu; }
  constexpr std::uint32_t Build() const { return m_value & 0xFFFFu; }
  // Same major and minor, bits 0-15 replaced.
  constexpr PackedVersion WithBuild(std::uint32_t build) const {
    return PackedVersion((m_value & 0xFFFF0000u) | (build & 0xFFFFu));
  }

  constexpr bool operator==(const PackedVersion&) const = default;

  // "%d.%d.%d" of the three unsigned fields.
  std::string ToDisplay() const;

 private:
  std::uint32_t m_value = 0;
};

// Reads a version text by the rules of "%d.%d.%d"; 1.0.0 when fewer than
// three numbers can be read. Never fails.
PackedVersion ParseVersion(std::string_view text);

// "X.Y.Z" exactly: three runs of plain decimal digits joined by single dots,
// no sign, white space or anything after, with major and minor up to 255 and
// build up to 65535; nullopt otherwise. Versions given on the command line
// and in package file names are read by this rule, never by ParseVersion.
std::optional<PackedVersion> ParseExactVersion(std::string_view text);

// "patch%d.%d.%d.vlmr". The build is written in full decimal, so a candidate
// build beyond 65535 can be named.
std::string PackageFileName(std::uint32_t major, std::uint32_t minor, std::int64_t build);
std::string PackageFileName(PackedVersion version);

// The version a package file name carries: exactly the name that
// PackageFileName gives for it (so no leading zeros either); false otherwise.
// Used by the command-line tool.
bool VersionFromPackageFileName(std::string_view name, PackedVersion* version);

}  // namespace velmora
