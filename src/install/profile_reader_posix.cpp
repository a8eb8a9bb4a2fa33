// The settings file on POSIX, read with libinih. inih alone differs from the
// Windows private-profile reader in a few ways that matter here, so its
// input and callbacks are wrapped:
//  - Its lines are limited (Debian's build: 200 bytes) and longer ones are
//    split into pieces that it reads as further lines. We hand it every
//    physical line once, cut to its buffer, and take the value from our own
//    copy of the whole line.
//  - An indented line continues the previous value. We drop the white space
//    before every line, so an indented key is a key.
//  - Inline " ;" comments end a value, and "name:value" is a pair. Neither
//    exists for the profile reader: the value is the rest of the line, and
//    only '=' separates.
//  - It reports no section boundaries, yet only the first [Setting] section
//    counts. After each section line we give it a one-line "=" entry of our
//    own, which reaches the handler as "a section starts here".
//  - It knows only bytes ending in '\n'. The profile reader also ends a line
//    at a lone '\r' (old Mac files), and reads a file that begins with a
//    UTF-16 byte-order mark as UTF-16; we split the lines and turn UTF-16
//    into UTF-8 before inih sees them.
#include <ini.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "install/profile_reader.h"
#include "platform/file.h"

namespace velmora {

namespace {

constexpr std::string_view kSection = "Setting";
constexpr std::string_view kSpace = " \t\n\v\f\r";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kLineEnds = "\r\n";

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The file's bytes as UTF-8 text: unchanged, or decoded from UTF-16 when
// the file begins with its byte-order mark. Bytes arrive in chunks cut
// anywhere, so half a code unit and a high surrogate wait for the next one.
class TextDecoder {
 public:
  // Appends the text of the next bytes of the file to out.
  void Feed(std::string_view bytes, std::string& out) {
    if (m_encoding == Encoding::kUnknown) {
      m_held.append(bytes);
      if (m_held.size() < 2 && !bytes.empty()) return;
      if (m_held.substr(0, 2) == "\xFF\xFE")
        m_encoding = Encoding::kUtf16Le;
      else if (m_held.substr(0, 2) == "\xFE\xFF")
        m_encoding = Encoding::kUtf16Be;
      else
        m_encoding = Encoding::kBytes;
      std::string first;
      first.swap(m_held);
      if (m_encoding != Encoding::kBytes) first.erase(0, 2);
      Decode(first, out);
      return;
    }
    Decode(bytes, out);
  }

  // The end of the file: what waits is given up as one replacement.
  void Finish(std::string& out) {
    if (m_encoding == Encoding::kUnknown) {
      out += m_held;
    } else if (!m_held.empty() || m_highSurrogate != 0) {
      AppendUtf8(out, kReplacement);
    }
    m_held.clear();
    m_highSurrogate = 0;
  }

 private:
  enum class Encoding { kUnknown, kBytes, kUtf16Le, kUtf16Be };
  static constexpr char32_t kReplacement = 0xFFFD;

  void Decode(std::string_view bytes, std::string& out) {
    if (m_encoding == Encoding::kBytes) {
      out.append(bytes);
      return;
    }
    m_held.append(bytes);
    std::size_t at = 0;
    for (; at + 1 < m_held.size(); at += 2) {
      const auto a = static_cast<unsigned char>(m_held[at]);
      const auto b = static_cast<unsigned char>(m_held[at + 1]);
      const char32_t unit = m_encoding == Encoding::kUtf16Le ? (b << 8 | a) : (a << 8 | b);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (m_highSurrogate != 0) AppendUtf8(out, kReplacement);
        m_highSurrogate = unit;
        continue;
      }
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        if (m_highSurrogate != 0)
          AppendUtf8(out, 0x10000 + ((m_highSurrogate - 0xD800) << 10) + (unit - 0xDC00));
        else
          AppendUtf8(out, kReplacement);
        m_highSurrogate = 0;
        continue;
      }
      if (m_highSurrogate != 0) AppendUtf8(out, kReplacement);
      m_highSurrogate = 0;
      AppendUtf8(out, unit);
    }
    m_held.erase(0, at);
  }

  Encoding m_encoding = Encoding::kUnknown;
  std::string m_held;
  char32_t m_highSurrogate = 0;
};

std::string_view Trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

// A value enclosed in a matching pair of quotes loses them.
std::string_view Unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front())
    return value.substr(1, value.size() - 2);
  return value;
}

class ProfileScan {
 public:
  ProfileScan(platform::File* file, std::string_view key) : m_file(file), m_key(key) {}

  static char* Reader(char* buffer, int size, void* stream) {
    return static_cast<ProfileScan*>(stream)->NextLine(buffer, size);
  }
  static int Handler(void* user, const char* section, const char* name, const char* value) {
    static_cast<ProfileScan*>(user)->OnPair(section, name, value);
    return 1;
  }

  std::optional<std::string> TakeValue() { return std::move(m_value); }

 private:
  enum class Phase { kBeforeSection, kInSection, kDone };

  char* NextLine(char* buffer, int size) {
    if (m_phase == Phase::kDone || size < 2) return nullptr;
    if (m_sectionStartPending) {
      m_sectionStartPending = false;
      m_handingSectionStart = true;
      buffer[0] = '=';
      buffer[1] = '\0';
      return buffer;
    }
    m_handingSectionStart = false;
    if (!ReadPhysicalLine()) return nullptr;
    const std::size_t length = std::min(m_line.size(), static_cast<std::size_t>(size) - 1);
    std::memcpy(buffer, m_line.data(), length);
    buffer[length] = '\0';
    m_handed = buffer;
    m_handedLength = length;
    // inih takes it as a section line only when it sees the ']'.
    if (length > 0 && buffer[0] == '[' && std::memchr(buffer + 1, ']', length - 1) != nullptr)
      m_sectionStartPending = true;
    return buffer;
  }

  void OnPair(const char* section, const char* name, const char* value) {
    if (m_handingSectionStart) {
      if (m_phase == Phase::kInSection)
        m_phase = Phase::kDone;
      else if (m_phase == Phase::kBeforeSection && EqualsIgnoringCase(Trim(section), kSection))
        m_phase = Phase::kInSection;
      return;
    }
    if (m_phase != Phase::kInSection || !EqualsIgnoringCase(name, m_key)) return;
    // inih separated at the first '=' or ':' (it has written over that byte
    // in its buffer, so look in our copy).
    const std::size_t separator = m_line.find_first_of("=:");
    if (separator == std::string::npos || m_line[separator] != '=') return;
    m_value = std::string(Unquote(Trim(WholeValue(value))));
    m_phase = Phase::kDone;
  }

  // The value from our copy of the whole line, starting where inih found
  // it in the (possibly cut) line it was given.
  std::string_view WholeValue(const char* value) const {
    const auto start = reinterpret_cast<std::uintptr_t>(m_handed);
    const auto at = reinterpret_cast<std::uintptr_t>(value);
    if (at < start || at > start + m_handedLength) return value;
    return std::string_view(m_line).substr(at - start);
  }

  // The next line of the file without its line end and the white space
  // before it, cut at a zero byte as any C text would be. A line ends at
  // '\n' or '\r'; CR LF thus leaves an empty line between, which nothing
  // reads.
  bool ReadPhysicalLine() {
    std::size_t end;
    for (;;) {
      end = m_pending.find_first_of(kLineEnds, m_pendingPos);
      if (end != std::string::npos || m_eof) break;
      m_pending.erase(0, m_pendingPos);
      m_pendingPos = 0;
      char chunk[4096];
      const std::size_t got = m_file->Read(chunk, sizeof chunk);
      if (got == 0) {
        m_decoder.Finish(m_pending);
        m_eof = true;
      } else {
        m_decoder.Feed(std::string_view(chunk, got), m_pending);
      }
    }
    if (end == std::string::npos) {
      if (m_pendingPos >= m_pending.size()) return false;
      end = m_pending.size();
    }
    std::string_view line(m_pending.data() + m_pendingPos, end - m_pendingPos);
    m_pendingPos = end < m_pending.size() ? end + 1 : end;
    line = line.substr(0, line.find('\0'));
    if (m_firstLine && line.substr(0, kUtf8Bom.size()) == kUtf8Bom)
      line.remove_prefix(kUtf8Bom.size());
    m_firstLine = false;
    const std::size_t first = line.find_first_not_of(kSpace);
    line.remove_prefix(first == std::string_view::npos ? line.size() : first);
    m_line.assign(line);
    return true;
  }

  platform::File* m_file;
  std::string_view m_key;
  TextDecoder m_decoder;
  std::string m_pending;
  std::size_t m_pendingPos = 0;
  bool m_eof = false;
  bool m_firstLine = true;
  std::string m_line;
  const char* m_handed = nullptr;
  std::size_t m_handedLength = 0;
  bool m_sectionStartPending = false;
  bool m_handingSectionStart = false;
  Phase m_phase = Phase::kBeforeSection;
  std::optional<std::string> m_value;
};

}  // namespace

std::string ReadProfileSetting(const std::string& path, const std::string& key,
                               const std::string& defaultValue) {
  std::unique_ptr<platform::File> file = platform::File::Open(path, platform::File::Mode::kRead);
  std::string result = defaultValue;
  if (file) {
    ProfileScan scan(file.get(), key);
    // Lines inih cannot parse are skipped; its error count tells us nothing.
    ini_parse_stream(&ProfileScan::Reader, &scan, &ProfileScan::Handler, &scan);
    if (std::optional<std::string> value = scan.TakeValue()) result = std::move(*value);
  }
  return result;
}

}  // namespace velmora
