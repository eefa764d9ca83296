#include "platform/volume-win32.h"

namespace campus::platform {

namespace {

bool isDriveLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

bool isSeparator(char c) {
  return c == '\\' || c == '/';
}

std::size_t volumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && isDriveLetter(path[0]))
    return 2;
  if (path.size() < 3 || !isSeparator(path[0]) || !isSeparator(path[1]) || isSeparator(path[2]))
    return 0;
  // Host, then one or more separators, then share; both must be there.
  std::size_t i = 2;
  while (i < path.size() && !isSeparator(path[i]))
    ++i;
  if (i == path.size())
    return 0;
  while (i < path.size() && isSeparator(path[i]))
    ++i;
  if (i == path.size())
    return 0;
  while (i < path.size() && !isSeparator(path[i]))
    ++i;
  return i;
}

}  // namespace campus::platform
