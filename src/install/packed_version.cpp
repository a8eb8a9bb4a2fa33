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

// Plain decimal digits only, at most six of them, so nothing can overflow.
bool ScanPlainDecimal(std::string_view text, std::size_t* pos, std::uint32_t* value) {
  std::size_t i = *pos;
  std::uint32_t accumulated = 0;
  while (i < text.size() && IsDigit(text[i]) && i - *pos < 6) {
    accumulated = accumulated * 10u + static_cast<std::uint32_t>(text[i] - '0');
    ++i;
  }
  if (i == *pos || (i < text.size() && IsDigit(text[i]))) return false;
  *value = accumulated;
  *pos = i;
  return true;
}

}  // namespace

std::string PackedVersion::ToDisplay() const {
  return std::to_string(Major()) + "." + std::to_string(Minor()) + "." +
         std::to_string(Build());
}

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
  return "patch" + std::to_string(major) + "." + std::to_string(minor) + "." +
         std::to_string(build) + ".vlmr";
}

std::string PackageFileName(PackedVersion version) {
  return PackageFileName(version.Major(), version.Minor(), version.Build());
}

std::string PackageLookupPath(const std::string& gameDir, std::uint32_t major,
                              std::uint32_t minor, std::int64_t build) {
  return gameDir + "/var/kiv/" + PackageFileName(major, minor, build);
}

bool VersionFromPackageFileName(std::string_view name, PackedVersion* version) {
  constexpr std::string_view kPrefix = "patch";
  constexpr std::string_view kSuffix = ".vlmr";
  if (name.size() < kPrefix.size() + kSuffix.size() || name.substr(0, kPrefix.size()) != kPrefix)
    return false;
  std::size_t pos = kPrefix.size();
  std::uint32_t numbers[3] = {};
  for (int n = 0; n < 3; ++n) {
    if (n > 0) {
      if (pos >= name.size() || name[pos] != '.') return false;
      ++pos;
    }
    if (!ScanPlainDecimal(name, &pos, &numbers[n])) return false;
  }
  if (name.substr(pos) != kSuffix) return false;
  if (numbers[0] > 0xFFu || numbers[1] > 0xFFu || numbers[2] > 0xFFFFu) return false;
  // Exactly the name the naming rule gives, so no leading zeros either.
  if (PackageFileName(numbers[0], numbers[1], numbers[2]) != name) return false;
  *version = PackedVersion::FromParts(numbers[0], numbers[1], numbers[2]);
  return true;
}

}  // namespace velmora
