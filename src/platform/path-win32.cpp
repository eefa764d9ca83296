#include "platform/path.h"

#include <string>

#include "platform/clean-path.h"
#include "platform/volume-win32.h"

namespace campus::platform {

namespace {

// The volume in canonical form: backslashes only, one between host and share.
std::string cleanVolume(std::string_view volume) {
  if (volume.size() == 2 && volume[1] == ':')
    return std::string(volume);
  std::string out = "\\\\";
  std::size_t i = 2;
  while (i < volume.size() && !isSeparator(volume[i]))
    out.push_back(volume[i++]);
  out.push_back('\\');
  while (i < volume.size() && isSeparator(volume[i]))
    ++i;
  out.append(volume.substr(i));
  return out;
}

// The part after the volume, with either separator read and backslashes written.
std::string cleanRest(std::string_view path) {
  return detail::cleanElements(path, '\\', isSeparator);
}

std::string cleanPath(std::string_view path) {
  std::size_t volume = volumeLength(path);
  std::string out = volume > 0 ? cleanVolume(path.substr(0, volume)) : std::string();
  std::string rest = cleanRest(path.substr(volume));
  const bool share = volume > 2;
  if (rest.empty()) {
    // A share is a root: "\\host\share\"; a bare drive "C:" is that drive's current folder.
    if (share)
      return out + "\\";
    return volume > 0 ? out : ".";
  }
  return out + rest;
}

}  // namespace

char separator() {
  return '\\';
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty())
    return cleanPath(b);
  if (b.empty())
    return cleanPath(a);
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined.append(a);
  // "C:" joined with "x" is "C:x", relative to that drive's current folder, as the system reads it.
  if (!(a.size() == 2 && volumeLength(a) == 2))
    joined.push_back('\\');
  joined.append(b);
  return cleanPath(joined);
}

}  // namespace campus::platform
