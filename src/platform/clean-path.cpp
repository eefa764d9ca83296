#include "platform/clean-path.h"

namespace campus::platform::detail {

std::string cleanElements(std::string_view path, char separator, bool (*isSeparator)(char)) {
  const bool rooted = !path.empty() && isSeparator(path[0]);
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  std::size_t dotdot = 0;  // out[:dotdot] cannot be backtracked over
  if (rooted) {
    out.push_back(separator);
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (isSeparator(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || isSeparator(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && r + 1 < n && path[r + 1] == '.' &&
               (r + 2 == n || isSeparator(path[r + 2]))) {
      r += 2;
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
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty()))
        out.push_back(separator);
      for (; r < n && !isSeparator(path[r]); ++r)
        out.push_back(path[r]);
    }
  }
  return out;
}

}  // namespace campus::platform::detail
