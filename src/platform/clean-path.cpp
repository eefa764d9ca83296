#include "platform/clean-path.h"

#include <utility>

namespace campus::platform::detail {

namespace {

// The path being written: out[:dotdot] cannot be backtracked over.
struct cleaned {
  std::string out;
  std::size_t dotdot = 0;
  bool rooted = false;
  char separator = '/';

  // A ".." element: drops the last element written, or keeps the ".." where a relative path
  // climbs above its start.
  void up() {
    if (out.size() > dotdot) {
      std::size_t w = out.size() - 1;
      while (w > dotdot && out[w] != separator)
        --w;
      out.resize(w);
    } else if (!rooted) {
      if (!out.empty())
        out.push_back(separator);
      out += "..";
      dotdot = out.size();
    }
  }

  // An element that is neither "." nor "..".
  void add(std::string_view element) {
    if ((rooted && out.size() != 1) || (!rooted && !out.empty()))
      out.push_back(separator);
    out += element;
  }
};

}  // namespace

std::string cleanElements(std::string_view path, char separator, bool (*isSeparator)(char)) {
  cleaned c;
  c.separator = separator;
  c.rooted = !path.empty() && isSeparator(path[0]);
  c.out.reserve(path.size());
  std::size_t r = 0;
  if (c.rooted) {
    c.out.push_back(separator);
    r = 1;
    c.dotdot = 1;
  }
  while (r < path.size()) {
    std::size_t end = r;
    while (end < path.size() && !isSeparator(path[end]))
      ++end;
    std::string_view element = path.substr(r, end - r);
    if (element == "..")
      c.up();
    else if (!element.empty() && element != ".")
      c.add(element);
    r = end == r ? r + 1 : end;
  }
  return std::move(c.out);
}

}  // namespace campus::platform::detail
