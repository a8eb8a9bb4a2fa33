/*
 * Reads the 32 bytes of a public or secret key out of a key file's text. ParseKeyText drops a byte
 * order mark, KeyLine walks the lines to find the one key line and holds its label against the
 * kind asked for, and ParseHex turns the rest of that line into bytes. The views handed between
 * them point into the caller's text. Failures are described through problem, which must not be
 * null.
 */
#include "patch/key_text.h"

#include "patch/signature.h"

namespace velmora {

namespace {

namespace sig = signature;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly out.size() bytes as 2 * out.size() hexadecimal digits.
bool ParseHex(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != out.size() * 2) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = HexValue(text[2 * i]);
    const int low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return true;
}

// '\r' counts as blank so that lines ending in "\r\n", which are split at '\n' only, lose it in
// the trimming.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The one key line of a key file: "LABEL HEX". Blank lines and lines that
// start with '#' are skipped. Returns the hexadecimal part.
std::optional<std::string_view> KeyLine(std::string_view text, std::string_view label,
                                        std::string_view otherLabel, std::string* problem) {
  std::optional<std::string_view> found;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Moved on before the line is judged, so that a skipped line still advances the loop. On a
    // last line without '\n', start becomes text.size() + 1 and the loop ends.
    start = end + 1;
    while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    // Tested before the label, so any further line that is neither blank nor a comment fails here,
    // whether it holds a key or not.
    if (found) {
      *problem = "more than one key line";
      return std::nullopt;
    }
    const std::size_t space = line.find_first_of(" \t");
    const std::string_view head = line.substr(0, space);
    if (head == otherLabel) {
      *problem = label == sig::kPublicKeyLabel ? "this is a secret key file, not a public key file"
                                               : "this is a public key file, not a secret key file";
      return std::nullopt;
    }
    // A label with nothing after it has no space left once the line is trimmed; it must stop here,
    // since substr(npos) below would throw.
    if (head != label || space == std::string_view::npos) {
      *problem = "not a velmora key file (no line starting with '" + std::string(label) + "')";
      return std::nullopt;
    }
    std::string_view rest = line.substr(space);
    while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
    found = rest;
  }
  if (!found) *problem = "no key in the file";
  return found;
}

}  // namespace

std::optional<std::array<std::uint8_t, 32>> ParseKeyText(std::string_view text, KeyKind kind,
                                                         std::string* problem) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    text.remove_prefix(kByteOrderMark.size());
  }
  const bool secret = kind == KeyKind::kSecret;
  const std::optional<std::string_view> hex =
      KeyLine(text, secret ? sig::kSecretKeyLabel : sig::kPublicKeyLabel,
              secret ? sig::kPublicKeyLabel : sig::kSecretKeyLabel, problem);
  if (!hex) return std::nullopt;
  std::array<std::uint8_t, 32> bytes;
  // bytes is uninitialized until ParseHex has filled all 32, so it may be returned only after
  // success.
  if (!ParseHex(*hex, bytes)) {
    *problem = "the key is not 64 hexadecimal digits";
    return std::nullopt;
  }
  return bytes;
}

}  // namespace velmora
