#include "install/packed_version.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

namespace {

constexpr PackedVersion kUnreadableVersion = PackedVersion::FromParts(1, 0, 0);

bool IsScanSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads one "%d" number at text[*pos]: white space, an optional sign and
// at least one digit. The value is accumulated in 32 unsigned bits and
// wraps, which keeps exactly the low bits that the fields need. Leaves *pos
// after the last digit. False when no digit follows.
bool ScanNumber(std::string_view text, std::size_t* pos, std::uint32_t* value) {
  std::size_t i = *pos;
  while (i < text.size() && IsScanSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i >= text.size() || !IsDigit(text[i])) return false;
  std::uint32_t accumulated = 0;
  while (i < text.size() && IsDigit(text[i])) {
    accumulated = accumulated * 10u + static_cast<std::uint32_t>(text[i] - '0');
    ++i;
  }
  *value = negative ? 0u - accumulated : accumulated;
  *pos = i;
  return true;
}

// One run of plain decimal digits at text[*pos], at most limit in value;
// leaves *pos after it. Digits beyond the limit stop the accumulation
// before it could overflow.
bool ScanExactNumber(std::string_view text, std::size_t* pos, std::uint32_t limit,
                     std::uint32_t* value) {
  std::size_t i = *pos;
  std::uint32_t accumulated = 0;
  while (i < text.size() && IsDigit(text[i])) {
    accumulated = accumulated * 10u + static_cast<std::uint32_t>(text[i] - '0');
    if (accumulated > limit) return false;
    ++i;
  }
  if (i == *pos) return false;
  *value = accumulated;
  *pos = i;
  return true;
}

// The display form, "%d.%d.%d" of unsigned fields; the build may be a
// candidate past the 16-bit field, written in full.
std::string DisplayForm(std::uint32_t major, std::uint32_t minor, std::int64_t build) {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
}

}  // namespace

std::string PackedVersion::ToDisplay() const { return DisplayForm(Major(), Minor(), Build()); }

PackedVersion ParseVersion(std::string_view text) {
  std::uint32_t numbers[3] = {};
  std::size_t pos = 0;
  for (int n = 0; n < 3; ++n) {
    if (n > 0) {
      // The dot must follow the previous number at once.
      if (pos >= text.size() || text[pos] != '.') return kUnreadableVersion;
      ++pos;
    }
    if (!ScanNumber(text, &pos, &numbers[n])) return kUnreadableVersion;
  }
  // FromParts keeps the low 8, 8 and 16 bits: the value modulo each field's
  // range, never negative.
  return PackedVersion::FromParts(numbers[0], numbers[1], numbers[2]);
}

std::string PackageFileName(std::uint32_t major, std::uint32_t minor, std::int64_t build) {
  return "patch" + DisplayForm(major, minor, build) + ".vlmr";
}

std::string PackageFileName(PackedVersion version) {
  return PackageFileName(version.Major(), version.Minor(), version.Build());
}

std::optional<PackedVersion> ParseExactVersion(std::string_view text) {
  constexpr std::uint32_t kLimits[3] = {0xFFu, 0xFFu, 0xFFFFu};
  std::uint32_t numbers[3] = {};
  std::size_t pos = 0;
  for (int n = 0; n < 3; ++n) {
    if (n > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    if (!ScanExactNumber(text, &pos, kLimits[n], &numbers[n])) return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  return PackedVersion::FromParts(numbers[0], numbers[1], numbers[2]);
}

bool VersionFromPackageFileName(std::string_view name, PackedVersion* version) {
  constexpr std::string_view kPrefix = "patch";
  constexpr std::string_view kSuffix = ".vlmr";
  if (name.size() < kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix))
    return false;
  const std::optional<PackedVersion> parsed =
      ParseExactVersion(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
  // Exactly the name the naming rule gives, so no leading zeros either.
  if (!parsed || PackageFileName(*parsed) != name) return false;
  *version = *parsed;
  return true;
}

}  // namespace velmora
