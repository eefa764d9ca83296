#pragma once
// The real tool binary run as a child process, with its own environment and working folder,
// its standard output and error captured.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace campus::testing {

class toolProcess {
 public:
  // Starts program with args (the program name comes first on its own), env as NAME=value
  // entries (nothing else is inherited), in cwd (empty: the current folder).
  toolProcess(const std::string& program, const std::vector<std::string>& args,
              const std::vector<std::string>& env, const std::string& cwd = {});
  ~toolProcess();  // kills the child if it still runs
  toolProcess(const toolProcess&) = delete;
  toolProcess& operator=(const toolProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // Asks the child to end as a log-off or Ctrl-C does (SIGTERM); false where the system has no
  // such request for a windowed program (Windows) or the child is gone.
  bool askToEnd();
  // The first line of standard output without its line feed; none if output ends or time runs
  // out first.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  // Waits for the child to end, reading its output meanwhile; its exit status, or none if it
  // did not end in time (or ended by a signal).
  std::optional<int> wait(std::chrono::milliseconds timeout);
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  bool pump(std::chrono::milliseconds timeout);  // false when nothing is left to read
  // A process id and descriptors on POSIX, handles on Windows; -1: none.
  std::intptr_t pid_ = -1;
  std::intptr_t outFd_ = -1;
  std::intptr_t errFd_ = -1;
  std::string out_;
  std::string err_;
  std::size_t lineTaken_ = 0;
  std::optional<int> status_;
};

// The tool binary under test.
std::string toolBinary();

}  // namespace campus::testing
