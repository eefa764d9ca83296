/*
 * Joins two path pieces with a slash and cleans the result as text, for systems whose only
 * separator is the slash.
 */
#include "platform/path.h"

#include "platform/clean-path.h"

namespace campus::platform {

namespace {

bool isSlash(char c) {
  return c == '/';
}

// An empty result names the current folder.
std::string cleanPath(std::string_view path) {
  std::string out = detail::cleanElements(path, '/', isSlash);
  return out.empty() ? std::string(".") : out;
}

}  // namespace

char separator() {
  return '/';
}

std::string joinPath(std::string_view a, std::string_view b) {
  // Without this case, "" joined with "x" would become "/x", turning a relative path into an
  // absolute one.
  if (a.empty())
    return cleanPath(b);
  if (b.empty())
    return cleanPath(a);
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined.append(a);
  joined.push_back('/');
  joined.append(b);
  return cleanPath(joined);
}

}  // namespace campus::platform
