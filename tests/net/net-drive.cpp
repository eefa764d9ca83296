// The page's side of the network lab's fault tests. Starts the tool as a user does
// (-no-open), signs in as the demo user, finds a job by its label in the list, starts it and
// polls "status" every 50 ms until the download ends, as the page would, but more often.
//
//   campus-net-drive TOOL DIR LABEL [--at MIB] [--fault COMMAND | --stop SECONDS]
//
// Once the download has MIB MiB (default 2), the fault starts: COMMAND runs in the background
// under sh while the polling goes on, or the tool is stopped (SIGSTOP) for SECONDS and then
// continued. Prints one JSON line: the job's identifier, every state the page saw in order
// (each change once), the final state and message, the bytes, the seconds from "start" to the
// end and from the fault's start to the end.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "page-client.h"
#include "tool-process.h"

namespace {

using clock_type = std::chrono::steady_clock;

pid_t tool = -1;

struct options {
  std::string tool, dir, label, fault;
  double atMib = 2;
  int stopSeconds = 0;
};

options parse(int argc, char** argv) {
  if (argc < 4)
    fail("usage: TOOL DIR LABEL [--at MIB] [--fault COMMAND | --stop SECONDS]");
  options o{argv[1], argv[2], argv[3], {}};
  for (int i = 4; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--at")
      o.atMib = std::atof(argv[i + 1]);
    else if (flag == "--fault")
      o.fault = argv[i + 1];
    else if (flag == "--stop")
      o.stopSeconds = std::atoi(argv[i + 1]);
    else
      fail("unknown option " + std::string(flag));
  }
  return o;
}

// The tool, its standard output read up to the page's address.
std::string startTool(const options& o) {
  std::string line = spawnTool(o.tool, o.dir, tool);
  if (line.rfind("http://", 0) != 0)
    fail("the tool printed no address: " + line);
  return line;
}

std::string jobWithLabel(page& p, const std::string& label) {
  boost::json::object listing = p.call(R"({"Action":"list","Search":"","Cursor":"","All":false})");
  for (const auto& j : listing.at("Jobs").as_array()) {
    if (boost::json::serialize(j).find(label) != std::string::npos)
      return std::string(j.as_object().at("ID").as_string());
  }
  fail("no job labelled " + label);
}

// Starts the fault; returns the PID of a background command, or 0.
pid_t startFault(const options& o) {
  if (o.stopSeconds > 0) {
    ::kill(tool, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::seconds(o.stopSeconds));
    ::kill(tool, SIGCONT);
    return 0;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", o.fault.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

std::string quoted(std::string_view s) {
  return boost::json::serialize(boost::json::value(s));
}

}  // namespace

void fail(const std::string& text) {
  std::fprintf(stderr, "campus-net-drive: %s\n", text.c_str());
  if (tool > 0)
    ::kill(tool, SIGKILL);
  std::exit(1);
}

int main(int argc, char** argv) {
  const options o = parse(argc, argv);
  const std::string address = startTool(o);
  const auto slash = address.find('/', 7);
  page p(address.substr(7, slash - 7), address.substr(slash));
  p.call(R"({"Action":"login","Username":"demo","Password":"demo-pass"})");
  const std::string id = jobWithLabel(p, o.label);

  const auto started = clock_type::now();
  p.call(R"({"Action":"start","ID":")" + id + R"("})");
  std::vector<std::string> states;
  std::string state, message;
  long long bytes = 0;
  bool faulted = o.fault.empty() && o.stopSeconds == 0;
  pid_t background = 0;
  clock_type::time_point faultAt = started;
  while (state != "done" && state != "failed" && state != "cancelled") {
    if (clock_type::now() - started > std::chrono::minutes(2))
      fail("the download did not end within 2 minutes");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const boost::json::object reply = p.call(R"({"Action":"status"})");
    const auto& s = reply.at("items").as_object().at(id).as_object();
    state = s.at("State").as_string();
    message = s.at("Message").as_string();
    bytes = s.at("Bytes").as_int64();
    if (states.empty() || states.back() != state)
      states.push_back(state);
    if (!faulted && static_cast<double>(bytes) >= o.atMib * 1048576) {
      faulted = true;
      faultAt = clock_type::now();
      background = startFault(o);
    }
  }
  const auto ended = clock_type::now();
  if (background > 0)
    ::waitpid(background, nullptr, 0);
  p.call(R"({"Action":"exit"})");
  int status = 0;
  if (::waitpid(tool, &status, 0) != tool || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    fail("the tool did not end with status 0");

  std::string seen;
  for (const auto& s : states)
    seen += (seen.empty() ? "" : ",") + quoted(s);
  std::printf(
      "{\"id\":%s,\"states\":[%s],\"state\":%s,\"message\":%s,\"bytes\":%lld,\"seconds\":%.2f,"
      "\"afterFault\":%.2f}\n",
      quoted(id).c_str(), seen.c_str(), quoted(state).c_str(), quoted(message).c_str(), bytes,
      std::chrono::duration<double>(ended - started).count(),
      std::chrono::duration<double>(ended - faultAt).count());
  return 0;
}
