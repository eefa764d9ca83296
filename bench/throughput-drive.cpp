// The page's side of bench/throughput: starts campus-download as a user does and drives it
// through the page's own requests over one kept-alive connection, as the browser does.
//
//   campus-bench-drive TOOL DIR POLL-MS [--watch=FOLDER] JOB...
//        starts TOOL -no-open -dir DIR, signs in, polls "status" 200 times idle, then "start"s
//        every JOB and polls "status" every POLL-MS (the page waits 1200 ms; a shorter pause
//        gives the end of the download a finer time) until every JOB is "done", then "exit"s
//        the tool. With --watch, the end is when the last result-JOB.zip appears in FOLDER
//        (DIR as this system names it), looked for every millisecond, so that the page's own
//        pause can be kept without losing the time's resolution. Prints one JSON line: start-up
//        to the URL line, start to done, the tool's CPU seconds over that span, its peak RSS,
//        the status reply latencies idle and while running, start to the first status that
//        shows a received byte, its private memory idle and at most while running, the most
//        threads it had while running, and the wall-clock time of the start (to set beside a
//        server's log on this machine).

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "latencies.h"
#include "page-client.h"
#include "tool-process.h"

namespace {

using clock_type = std::chrono::steady_clock;

pid_t tool = -1;

double msSince(clock_type::time_point t) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

// A number field of /proc/PID/status: VmHWM (peak resident, kiB), RssAnon (private memory now,
// kiB), Threads.
long statusNumber(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

}  // namespace

void fail(const std::string& text) {
  std::fprintf(stderr, "campus-bench-drive: %s\n", text.c_str());
  if (tool > 0)
    ::kill(tool, SIGKILL);
  std::exit(1);
}

int main(int argc, char** argv) {
  if (argc < 5)
    fail("usage: TOOL DIR POLL-MS [--watch=FOLDER] JOB...");
  const std::string dir = argv[2];
  const auto pause = std::chrono::milliseconds(std::atoi(argv[3]));
  std::string watch;
  int first = 4;
  if (std::string_view(argv[4]).starts_with("--watch=")) {
    watch = argv[4] + 8;
    ++first;
  }
  const std::vector<std::string> jobs(argv + first, argv + argc);
  auto allSaved = [&] {
    struct stat st;
    for (const auto& id : jobs) {
      if (::stat((watch + "/result-" + id + ".zip").c_str(), &st) != 0)
        return false;
    }
    return true;
  };

  const auto spawned = clock_type::now();
  const std::string line = spawnTool(argv[1], dir, tool);
  const double startupMs = msSince(spawned);
  if (line.rfind("http://", 0) != 0)
    fail("the tool printed no URL: " + line);
  const auto slash = line.find('/', 7);
  page p(line.substr(7, slash - 7), line.substr(slash));

  p.call(R"({"Action":"login","Username":"bench","Password":"bench"})");
  latencies idle;
  for (int i = 0; i < 200; ++i) {
    const auto t = clock_type::now();
    p.call(R"({"Action":"status"})");
    idle.ms.push_back(msSince(t));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  const long idleAnon = statusNumber(tool, "RssAnon");
  long runningAnon = 0;
  long threads = 0;
  const double cpuBefore = cpuSeconds(tool);
  const auto started = clock_type::now();
  const double startEpochMs =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  for (const auto& id : jobs)
    p.call(R"({"Action":"start","ID":")" + id + R"("})");
  latencies running;
  long long bytes = 0;
  std::optional<clock_type::time_point> saved;
  std::optional<clock_type::time_point> firstByte;
  for (;;) {
    const auto t = clock_type::now();
    boost::json::object reply = p.call(R"({"Action":"status"})");
    running.ms.push_back(msSince(t));
    runningAnon = std::max(runningAnon, statusNumber(tool, "RssAnon"));
    threads = std::max(threads, statusNumber(tool, "Threads"));
    std::size_t done = 0;
    bytes = 0;
    for (const auto& id : jobs) {
      const auto* item = reply.at("items").as_object().if_contains(id);
      if (item == nullptr)
        fail("no status for job " + id);
      const auto& s = item->as_object();
      const auto state = s.at("State").as_string();
      if (state == "failed" || state == "cancelled")
        fail("job " + id + " " + std::string(state) + ": " +
             std::string(s.at("Message").as_string()));
      if (state == "done")
        ++done;
      bytes += s.at("Bytes").as_int64();
    }
    if (bytes > 0 && !firstByte)
      firstByte = clock_type::now();
    if (done == jobs.size())
      break;
    if (watch.empty() || saved) {
      std::this_thread::sleep_for(watch.empty() ? pause : std::chrono::milliseconds(1));
      continue;
    }
    for (const auto until = clock_type::now() + pause; clock_type::now() < until && !saved;) {
      if (allSaved())
        saved = clock_type::now();
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const double seconds =
      std::chrono::duration<double>((saved ? *saved : clock_type::now()) - started).count();
  const double cpu = cpuSeconds(tool) - cpuBefore;
  const long rss = statusNumber(tool, "VmHWM");

  p.call(R"({"Action":"exit"})");
  int status = 0;
  if (::waitpid(tool, &status, 0) != tool || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    fail("the tool did not end with status 0");
  std::printf(
      "{\"startupMs\":%.2f,\"seconds\":%.4f,\"cpu\":%.3f,\"rssKib\":%ld,\"bytes\":%lld,"
      "\"idleP50\":%.3f,\"idleP99\":%.3f,\"runningP50\":%.3f,\"runningP99\":%.3f,\"polls\":%zu,"
      "\"firstByteMs\":%.1f,\"idleAnonKib\":%ld,\"anonKib\":%ld,\"threads\":%ld,"
      "\"startEpochMs\":%.3f}\n",
      startupMs, seconds, cpu, rss, bytes, idle.at(0.5), idle.at(0.99), running.at(0.5),
      running.at(0.99), running.ms.size(),
      std::chrono::duration<double, std::milli>(firstByte.value_or(started) - started).count(),
      idleAnon, runningAnon, threads, startEpochMs);
  return 0;
}
