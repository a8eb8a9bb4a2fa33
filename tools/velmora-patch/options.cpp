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

}  // namespace

std::string WrappedLines(std::string lead, std::string_view text, std::size_t indent) {
  constexpr std::size_t kWidth = 79;
  std::string lines;
  std::string line = std::move(lead);
  bool empty = true;  // no word of text on line yet
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(' ', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(at, end - at);
    if (!empty && line.size() + 1 + word.size() > kWidth) {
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

std::string OptionLines(std::span<const OptionSpec> table) {
  const auto form = [](const OptionSpec& option) {
    std::string text(option.name);
    if (!option.operand.empty()) text += " " + std::string(option.operand);
    return text;
  };
  std::size_t width = 0;
  for (const OptionSpec& option : table) width = std::max(width, form(option).size());
  std::string text;
  for (const OptionSpec& option : table) {
    std::string shown = "  " + form(option);
    shown.resize(width + 4, ' ');
    text += WrappedLines(shown, option.help, width + 4);
  }
  return text;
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
        if (!values.empty()) return Quoted(name) + " given twice";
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
