#pragma once
// Starts campus-download as a user without a desktop does (-no-open), for the programs that
// drive the real binary, reads the page's address from its first line of output, and reads the
// CPU time the tool has used.

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

// The tool's first line of output (the page's address "http://…/"), without its line feed;
// whatever it printed if that is no address, empty when the pipe fails. pid is set as soon as
// the tool runs, so that the caller can end it.
inline std::string spawnTool(const std::string& binary, const std::string& dir, pid_t& pid) {
  int out[2];
  if (::pipe(out) != 0)
    return {};
  pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(binary.c_str(), binary.c_str(), "-no-open", "-dir", dir.c_str(),
            static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n')
    line += c;
  ::close(out[0]);
  return line;
}

// user + system seconds of every thread the process has had, dead ones included.
inline double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15)
      ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}
