// The one option reader of the commands. Each command lists what it takes
// in a table; `--name VALUE` and `--name=VALUE` are read alike, an option
// given twice or unknown is a usage error, and after "--" every argument
// is positional (a file whose name starts with '-').
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::tool {

using Args = std::vector<std::string>;

enum class OptionKind {
  kFlag,      // --dry-run
  kValue,     // --expect X.Y.Z, once
  kFiles,     // --public-key FILE...: the files up to the next option, any number of times
  kRepeated,  // --mirror URL: one value each time, any number of times
};

// How an option appears in its command's usage line.
enum class OptionShown {
  kOptional,     // [--threads N]
  kRequired,     // --version X.Y.Z
  kAlternative,  // [--lzo | --bzip2]: one of the alternatives next to it in the table
};

struct OptionSpec {
  std::string_view name{};  // with its dashes: "--expect"
  OptionKind kind = OptionKind::kFlag;
  // What a kValue or kFiles option needs, for "'--expect' needs a version X.Y.Z".
  std::string_view needs{};
  // Its value in the usage and help lines ("X.Y.Z", "PUBLIC_FILE..."); empty for a flag.
  std::string_view operand{};
  // One line of `COMMAND --help`: what the option means, and its default.
  std::string_view help{};
  OptionShown shown = OptionShown::kOptional;
};

// A command as its usage and its option reader see it: the usage line is
// "velmora-patch NAME OPERANDS OPTIONS... TRAILING", then the notes.
struct CommandSpec {
  std::string_view name{};
  int (*run)(const Args&) = nullptr;
  std::string_view operands{};  // before the options: "PACKAGE GAME_DIR"
  std::span<const OptionSpec> options{};
  std::string_view trailing{};  // after the options: "ENTRY..."
  std::string_view notes{};     // further lines, each indented and ending in '\n'
  // What `COMMAND --help` says after the options' lines: whole lines.
  std::string_view helpNotes{};
};

// The options every command that reads packages or decodes them shares.
inline constexpr OptionSpec kPublicKeyOption{
    .name = "--public-key",
    .kind = OptionKind::kFiles,
    .needs = "one or more public key FILEs",
    .operand = "PUBLIC_FILE...",
    .help =
        "take only packages signed by one of these keys (default: the built-in ones, "
        "if any)"};
inline constexpr OptionSpec kThreadsOption{
    .name = "--threads",
    .kind = OptionKind::kValue,
    .needs = "a number",
    .operand = "N",
    .help =
        "decode a bzip2 body and reference frames on N threads, 1 to 16 (default: the "
        "processors this process may use, at most 16)"};
// The signature's keys, for commands that check signatures without
// applying a package (inspect, verify, check, repair).
constexpr OptionSpec kCheckKeysOption{
    .name = kPublicKeyOption.name,
    .kind = kPublicKeyOption.kind,
    .needs = kPublicKeyOption.needs,
    .operand = kPublicKeyOption.operand,
    .help = "check the signature with these keys (default: the built-in ones)"};

inline constexpr OptionSpec kDryRunOption{
    .name = "--dry-run",
    .help = "go as far as the first write and list what would be written; write nothing"};

// The usage lines of command, "  velmora-patch NAME ...", each at most 79
// columns wide where the words allow, continued under the first operand.
std::string UsageLines(const CommandSpec& command);
// lead followed by text, wrapped at its spaces so that no line passes 79
// columns where the words allow; the lines after the first start with
// indent spaces, the column where text starts.
std::string WrappedLines(std::string lead, std::string_view text, std::size_t indent);
// One line for each option of command: its form and its help text, wrapped;
// empty for a command without options.
std::string OptionLines(const CommandSpec& command);

class ReadOptions {
 public:
  bool Has(std::string_view name) const { return m_values.contains(name); }
  // The value of a kValue option that was given.
  std::optional<std::string> Value(std::string_view name) const;
  // The values of a kFiles or kRepeated option, in the order given; empty
  // when not given.
  std::vector<std::string> Values(std::string_view name) const;
  const std::vector<std::string>& Positional() const { return m_positional; }

 private:
  friend std::optional<std::string> ReadCommandLine(std::string_view command, const Args& args,
                                                    std::span<const OptionSpec> table,
                                                    ReadOptions* read);
  std::map<std::string, std::vector<std::string>, std::less<>> m_values;
  std::vector<std::string> m_positional;
};

// Reads the arguments of command against table into *read. Returns the
// problem text of a usage error, or nullopt.
std::optional<std::string> ReadCommandLine(std::string_view command, const Args& args,
                                           std::span<const OptionSpec> table, ReadOptions* read);
// The same against command's own table.
inline std::optional<std::string> ReadCommandLine(const CommandSpec& command, const Args& args,
                                                  ReadOptions* read) {
  return ReadCommandLine(command.name, args, command.options, read);
}

}  // namespace velmora::tool
