#include "tool/options.h"

#include <utf8proc.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "common/text.h"

namespace campus {

namespace {

constexpr std::string_view programName = "campus-download";
constexpr std::string_view dirUsage = "保存文件夹";
constexpr std::string_view noOpenUsage = "仅输出本机访问地址";

// The boolean spellings the original parser accepts.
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

// Printable as the original parser's quoting sees it: letters, marks, numbers, punctuation,
// symbols and the ASCII space.
bool printable(utf8proc_int32_t r) {
  if (r < 0x80)
    return r >= 0x20 && r < 0x7f;
  auto c = utf8proc_category(r);
  return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_SO;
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
      out += "\\x";
      out += text::hexNumber(static_cast<unsigned char>(s[i]), 2);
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
    } else if (r == '\a') {
      out += "\\a";
    } else if (r == '\b') {
      out += "\\b";
    } else if (r == '\f') {
      out += "\\f";
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r == '\v') {
      out += "\\v";
    } else if (r < 0x20 || r == 0x7f) {
      out += "\\x";
      out += text::hexNumber(static_cast<std::uint32_t>(r), 2);
    } else if (r < 0x10000) {
      out += "\\u";
      out += text::hexNumber(static_cast<std::uint32_t>(r), 4);
    } else {
      out += "\\U";
      out += text::hexNumber(static_cast<std::uint32_t>(r), 8);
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
  out += programName;
  out += ":\n";
  out += "  -dir string\n    \t";
  out += dirUsage;
  if (!defaultDir.empty())
    out += " (default " + quote(defaultDir) + ")";
  out += "\n";
  out += "  -no-open\n    \t";
  out += noOpenUsage;
  out += "\n";
  return out;
}

parsedOptions parseOptions(const std::vector<std::string>& args, const std::string& defaultDir) {
  options o{defaultDir, false};
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& word = args[next];
    // A lone "-" and anything without a leading dash are the first non-option.
    if (word.size() < 2 || word[0] != '-')
      break;
    std::size_t dashes = 1;
    if (word[1] == '-') {
      dashes = 2;
      if (word.size() == 2) {
        ++next;  // "--" ends the options and is consumed
        break;
      }
    }
    std::string name = word.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return complain("bad flag syntax: " + word, defaultDir);
    }
    ++next;

    bool hasValue = false;
    std::string value;
    // An equals sign in first place belongs to the syntax error above, so the search starts at 1.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }

    if (name == "dir") {
      if (!hasValue && next < args.size()) {
        value = args[next++];
        hasValue = true;
      }
      if (!hasValue)
        return complain("flag needs an argument: -dir", defaultDir);
      o.dir = value;
    } else if (name == "no-open") {
      if (!hasValue) {
        o.noOpen = true;
      } else if (auto b = parseBool(value)) {
        o.noOpen = *b;
      } else {
        return complain("invalid boolean value " + quote(value) + " for -no-open: parse error",
                        defaultDir);
      }
    } else if (name == "help" || name == "h") {
      return {std::nullopt, 0, usageText(defaultDir)};
    } else {
      return complain("flag provided but not defined: -" + name, defaultDir);
    }
  }
  return {o, 0, ""};
}

}  // namespace campus
