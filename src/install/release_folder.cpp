/*
 * Builds manifest and pack file names, and reads a pack's number back by parsing it and rebuilding
 * the name for comparison.
 */
#include "install/release_folder.h"

#include <charconv>
#include <cstdio>

namespace velmora {

std::string ManifestFileName(PackedVersion version) {
  return "manifest" + version.ToDisplay() + ".vlmf";
}

std::string PackFileName(std::uint32_t pack) {
  char text[32];
  std::snprintf(text, sizeof text, "pack-%06u.vlpk", static_cast<unsigned>(pack));
  return text;
}

std::optional<std::uint32_t> PackNumberOfName(std::string_view name) {
  constexpr std::string_view kPrefix = "pack-";
  constexpr std::string_view kSuffix = ".vlpk";
  // Six digits are the minimum, not the limit: %06u writes 1234567 in full.
  if (name.size() < kPrefix.size() + 6 + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  const std::string_view digits =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  std::uint32_t number = 0;
  const auto [end, problem] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // Refuses stray characters and numbers beyond 32 bits.
  if (problem != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  // Extra zeros parse too: "pack-0000012.vlpk" gives 12, which rebuilds as "pack-000012.vlpk" and
  // is refused.
  if (PackFileName(number) != name) return std::nullopt;
  return number;
}

}  // namespace velmora
