#include "tool/options.h"

#include <utf8proc.h>

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "common/text.h"
#include "tool/replies.h"

namespace campus {

namespace {

// The boolean spellings a joined value of "-no-open" may take.
std::optional<bool> parseBool(std::string_view s) {
  static constexpr std::array<std::string_view, 6> yes{"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> no{"0", "f", "F", "FALSE", "false", "False"};
  for (auto w : yes) {
    if (s == w)
      return true;
  }
  for (auto w : no) {
    if (s == w)
      return false;
  }
  return std::nullopt;
}

// Printable as the usage listing's quoting sees it: letters, marks, numbers, punctuation,
// symbols and the ASCII space.
bool printable(utf8proc_int32_t r) {
  if (r < 0x80)
    return r >= 0x20 && r < 0x7f;
  auto c = utf8proc_category(r);
  return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_SO;
}

// The escape of one character that is not printable, as the quoted default shows it.
std::string escapeOf(utf8proc_int32_t r) {
  switch (r) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    default:
      break;
  }
  const auto code = static_cast<std::uint32_t>(r);
  if (r < 0x20 || r == 0x7f)
    return "\\x" + text::hexNumber(code, 2);
  if (r < 0x10000)
    return "\\u" + text::hexNumber(code, 4);
  return "\\U" + text::hexNumber(code, 8);
}

// A double-quoted literal of text as the usage listing shows a default: printable characters
// as they are, everything else escaped, bytes that are not UTF-8 as \x escapes.
std::string quote(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t r = 0;
    auto width = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                  static_cast<utf8proc_ssize_t>(s.size() - i), &r);
    if (width <= 0) {
      out += "\\x" + text::hexNumber(static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    std::string_view piece = s.substr(i, static_cast<std::size_t>(width));
    i += static_cast<std::size_t>(width);
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (printable(r)) {
      out += piece;
    } else {
      out += escapeOf(r);
    }
  }
  out += '"';
  return out;
}

parsedOptions complain(const std::string& message, const std::string& defaultDir) {
  return {std::nullopt, 2, message + "\n" + usageText(defaultDir)};
}

}  // namespace

std::string usageText(const std::string& defaultDir) {
  std::string out = "Usage of ";
  out += replies::programName;
  out += ":\n";
  out += "  -dir string\n    \t";
  out += replies::dirUsage;
  if (!defaultDir.empty())
    out += " (default " + quote(defaultDir) + ")";
  out += "\n";
  out += "  -no-open\n    \t";
  out += replies::noOpenUsage;
  out += "\n";
  return out;
}

namespace {

// One option word split into its name and, when joined by "=", its value.
struct optionWord {
  std::string name;
  std::optional<std::string> value;
};

// The option that args[next] names, or none when it is the first non-option (a lone "--" is
// then consumed); a word of bad syntax gives an empty name.
std::optional<optionWord> splitWord(const std::vector<std::string>& args, std::size_t& next) {
  const std::string& word = args[next];
  // A lone "-" and anything without a leading dash are the first non-option.
  if (word.size() < 2 || word[0] != '-')
    return std::nullopt;
  if (word == "--") {
    ++next;  // "--" ends the options and is consumed
    return std::nullopt;
  }
  ++next;
  std::string name = word.substr(word[1] == '-' ? 2 : 1);
  if (name.empty() || name[0] == '-' || name[0] == '=')
    return optionWord{};
  // An equals sign in first place is bad syntax, above, so the search starts at 1.
  std::optional<std::string> value;
  if (auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
  }
  return optionWord{name, value};
}

// Applies one option to o; a complaint or the usage when the option ends parsing.
std::optional<parsedOptions> apply(optionWord w, const std::vector<std::string>& args,
                                   std::size_t& next, options& o, const std::string& defaultDir) {
  if (w.name == "dir") {
    if (!w.value && next < args.size())
      w.value = args[next++];
    if (!w.value)
      return complain(std::string(replies::dirNeedsValue), defaultDir);
    o.dir = *w.value;
    return std::nullopt;
  }
  if (w.name == "no-open") {
    std::optional<bool> b = w.value ? parseBool(*w.value) : true;
    if (!b) {
      return complain(replies::badBoolean(quote(*w.value)), defaultDir);
    }
    o.noOpen = *b;
    return std::nullopt;
  }
  if (w.name == "help" || w.name == "h")
    return parsedOptions{std::nullopt, 0, usageText(defaultDir)};
  return complain(replies::undefinedOption(w.name), defaultDir);
}

}  // namespace

parsedOptions parseOptions(const std::vector<std::string>& args, const std::string& defaultDir) {
  options o{defaultDir, false};
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& word = args[next];
    std::optional<optionWord> w = splitWord(args, next);
    if (!w)
      break;
    if (w->name.empty())
      return complain(replies::badSyntax(word), defaultDir);
    if (std::optional<parsedOptions> end = apply(std::move(*w), args, next, o, defaultDir))
      return std::move(*end);
  }
  return {o, 0, ""};
}

}  // namespace campus
