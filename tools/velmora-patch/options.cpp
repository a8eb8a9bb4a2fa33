#include "options.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace velmora::tool {

namespace {

// "-x" and "--x" are options; "-" alone is a name (standard input to many
// programs, a plain file here).
bool LooksLikeOption(const std::string& arg) { return arg.size() > 1 && arg[0] == '-'; }

std::string Quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// Wide enough for a terminal of 80 columns without its last one, where
// some terminals wrap early.
constexpr std::size_t kUsageWidth = 79;

// "--threads N", or the name alone for a flag.
std::string OptionForm(const OptionSpec& option) {
  std::string form(option.name);
  if (!option.operand.empty()) form += " " + std::string(option.operand);
  return form;
}

// The usage line's words after the command's name: operands, then each
// option as its OptionShown says, neighbouring alternatives in one
// bracket, then what comes after the options.
std::vector<std::string> UsageWords(const CommandSpec& command) {
  std::vector<std::string> words;
  if (!command.operands.empty()) words.emplace_back(command.operands);
  const std::span<const OptionSpec> options = command.options;
  for (std::size_t i = 0; i < options.size(); ++i) {
    switch (options[i].shown) {
      case OptionShown::kRequired:
        words.push_back(OptionForm(options[i]));
        break;
      case OptionShown::kOptional:
        // An option given once per value shows its repetition after it.
        words.push_back("[" + OptionForm(options[i]) + "]" +
                        (options[i].kind == OptionKind::kRepeated ? "..." : ""));
        break;
      case OptionShown::kAlternative: {
        std::string group = "[" + OptionForm(options[i]);
        while (i + 1 < options.size() && options[i + 1].shown == OptionShown::kAlternative) {
          group += " | " + OptionForm(options[++i]);
        }
        words.push_back(group + "]");
        break;
      }
    }
  }
  if (!command.trailing.empty()) words.emplace_back(command.trailing);
  return words;
}

}  // namespace

std::string WrappedLines(std::string lead, std::string_view text, std::size_t indent) {
  std::string lines;
  std::string line = std::move(lead);
  bool empty = true;  // no word of text on line yet
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(' ', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(at, end - at);
    if (!empty && line.size() + 1 + word.size() > kUsageWidth) {
      lines += line + "\n";
      line.assign(indent, ' ');
      empty = true;
    }
    if (!empty) line += ' ';
    line += word;
    empty = false;
    at = end + 1;
  }
  return lines + line + "\n";
}

std::optional<std::string> ReadOptions::Value(std::string_view name) const {
  const auto found = m_values.find(name);
  if (found == m_values.end() || found->second.empty()) return std::nullopt;
  return found->second.front();
}

std::vector<std::string> ReadOptions::Values(std::string_view name) const {
  const auto found = m_values.find(name);
  return found == m_values.end() ? std::vector<std::string>() : found->second;
}

std::string UsageLines(const CommandSpec& command) {
  const std::string lead = "  velmora-patch " + std::string(command.name);
  const std::string indent(lead.size() + 1, ' ');
  std::string text;
  std::string line = lead;
  for (const std::string& word : UsageWords(command)) {
    // A word goes on the current line unless the line would grow too wide
    // and already holds a word after the command's name.
    if (line.size() + 1 + word.size() > kUsageWidth && line != lead) {
      text += line + "\n";
      line = indent + word;
    } else {
      line += " " + word;
    }
  }
  return text + line + "\n" + std::string(command.notes);
}

std::string OptionLines(const CommandSpec& command) {
  std::size_t width = 0;
  for (const OptionSpec& option : command.options)
    width = std::max(width, OptionForm(option).size());
  std::string text;
  for (const OptionSpec& option : command.options) {
    std::string lead = "  " + OptionForm(option);
    lead.resize(width + 4, ' ');
    text += WrappedLines(std::move(lead), option.help, width + 4);
  }
  return text;
}

std::optional<std::string> ReadCommandLine(std::string_view command, const Args& args,
                                           std::span<const OptionSpec> table, ReadOptions* read) {
  bool onlyNames = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (onlyNames || !LooksLikeOption(arg)) {
      read->m_positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      onlyNames = true;
      continue;
    }
    const std::size_t equals = arg.find('=');
    const std::string_view name = std::string_view(arg).substr(0, equals);
    const auto option = std::find_if(table.begin(), table.end(),
                                     [name](const OptionSpec& s) { return s.name == name; });
    if (option == table.end()) {
      return "unknown option " + Quoted(arg) + " for " + Quoted(command);
    }
    const bool attached = equals != std::string::npos;
    std::vector<std::string>& values = read->m_values[std::string(name)];
    switch (option->kind) {
      case OptionKind::kFlag:
        // A flag holds one empty value once seen.
        if (attached) return Quoted(name) + " takes no value";
        if (!values.empty()) return Quoted(name) + " given twice";
        values.emplace_back();
        break;
      case OptionKind::kValue:
      case OptionKind::kRepeated:
        if (option->kind == OptionKind::kValue && !values.empty()) {
          return Quoted(name) + " given twice";
        }
        if (attached) {
          values.push_back(arg.substr(equals + 1));
        } else if (i + 1 < args.size()) {
          values.push_back(args[++i]);
        } else {
          return Quoted(name) + " needs " + std::string(option->needs);
        }
        break;
      case OptionKind::kFiles:
        if (attached) {
          if (equals + 1 == arg.size()) return Quoted(arg) + " needs a FILE";
          values.push_back(arg.substr(equals + 1));
          break;
        }
        {
          std::size_t taken = 0;
          while (i + 1 < args.size() && !LooksLikeOption(args[i + 1])) {
            values.push_back(args[++i]);
            ++taken;
          }
          if (taken == 0) return Quoted(name) + " needs " + std::string(option->needs);
        }
        break;
    }
  }
  return std::nullopt;
}

}  // namespace velmora::tool
