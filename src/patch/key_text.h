// The text of a key file, apart from the cryptography, so that the build
// can run exactly this rule on a public key file before building it into a
// program (see cmake/key_file_check.cpp): one key line, "LABEL HEX" with 64
// hexadecimal digits, '#' comment lines and blank lines around it; a
// leading UTF-8 byte order mark, as some editors write, is skipped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// A key file is a few lines; anything much longer is no key file.
inline constexpr std::size_t kMaxKeyFileSize = 4096;

enum class KeyKind { kPublic, kSecret };

// The 32 key bytes of a key file's text of kind. On failure, nullopt and
// *problem says why, without quoting the text (it may be a secret key
// given by mistake).
std::optional<std::array<std::uint8_t, 32>> ParseKeyText(std::string_view text, KeyKind kind,
                                                         std::string* problem);

}  // namespace velmora
