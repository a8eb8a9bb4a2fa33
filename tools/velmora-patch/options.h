// The one option reader of the commands. Each command lists what it takes
// in a table; `--name VALUE` and `--name=VALUE` are read alike, an option
// given twice or unknown is a usage error, and after "--" every argument
// is positional (a file whose name starts with '-').
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"

namespace velmora::tool {

enum class OptionKind {
  kFlag,      // --dry-run
  kValue,     // --expect X.Y.Z, once
  kFiles,     // --public-key FILE...: the files up to the next option, any number of times
  kRepeated,  // --mirror URL: one value each time, any number of times
};

struct OptionSpec {
  std::string_view name;  // with its dashes: "--expect"
  OptionKind kind = OptionKind::kFlag;
  // What a kValue or kFiles option needs, for "'--expect' needs a version X.Y.Z".
  std::string_view needs;
};

// The options every command that reads packages or decodes them shares.
inline constexpr OptionSpec kPublicKeyOption{"--public-key", OptionKind::kFiles,
                                             "one or more public key FILEs"};
inline constexpr OptionSpec kThreadsOption{"--threads", OptionKind::kValue, "a number"};
inline constexpr OptionSpec kDryRunOption{"--dry-run", OptionKind::kFlag, ""};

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

}  // namespace velmora::tool
