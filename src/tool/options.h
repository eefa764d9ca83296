#pragma once
// The command line: "-dir" and "-no-open", with one or two dashes, a value joined by "=" or,
// for "-dir", as the next word; parsing stops at the first word that is no option or after "--".

#include <optional>
#include <string>
#include <vector>

namespace campus {

struct options {
  std::string dir;
  bool noOpen = false;
};

// What parsing decided. Either run is set (parsing succeeded), or the process is to end with
// status; errText is what goes to standard error in either case (empty when nothing).
struct parsedOptions {
  std::optional<options> run;
  int status = 0;
  std::string errText;
};

// args are the words after the program name; defaultDir is the default of "-dir".
parsedOptions parseOptions(const std::vector<std::string>& args, const std::string& defaultDir);

// The usage listing: each option with its usage text and the default of "-dir".
std::string usageText(const std::string& defaultDir);

}  // namespace campus
