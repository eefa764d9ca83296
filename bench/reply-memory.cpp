// What reading a centre's job list costs, beside a whole-document parse of the same reply and a
// plain copy of its bytes: the time and the peak memory above the reply itself, for a page of
// 1500 jobs, jobs filling the reply's cap, one 30 MiB job name and 10.5 million empty objects.
// Each figure is taken in a process of its own, so that no case inherits another's heap.
//
//   campus-bench-reply [ROUNDS]     (default 3; the median of the rounds is printed)

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "centre/job-list.h"
#include "support/peak-memory.h"

namespace {

using clock_type = std::chrono::steady_clock;

std::string hexId(std::size_t i) {
  char id[33];
  std::snprintf(id, sizeof id, "%032zx", i);
  return id;
}

std::string page(const std::string& jobs) {
  return R"({"Jobs":[)" + jobs + R"(],"Page":{"next_cursor":"c-2"},"Account":{"Username":"li"}})";
}

std::string smallJobs(std::size_t n, std::size_t ignoredBytes) {
  std::string jobs;
  const std::string ignored(ignoredBytes, 'x');
  for (std::size_t i = 0; i < n; ++i) {
    jobs += std::string(i == 0 ? "" : ",") + R"({"ID":")" + hexId(i) +
            R"(","Status":"succeeded","Node":"node01","Spec":{"Name":"run )" + std::to_string(i) +
            R"(","Cmd":")" + ignored + R"("},"delivery_state":"node_ready","has_result":true})";
  }
  return page(jobs);
}

std::string emptyObjects(std::size_t n) {
  std::string jobs;
  jobs.reserve(3 * n);
  for (std::size_t i = 0; i < n; ++i)
    jobs += i == 0 ? "{}" : ",{}";
  return page(jobs);
}

struct replyCase {
  const char* name;
  std::function<std::string()> make;
};

struct figure {
  double ms = 0;
  double peakMiB = 0;  // above the reply's own bytes
  int kept = -1;       // jobs read, or -1 when refused
};

// Runs work in a child process on the case's reply and returns its figure.
figure measured(const replyCase& c, int (*work)(const std::string&)) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0)
    std::exit(1);
  pid_t child = fork();
  if (child == 0) {
    close(pipeEnds[0]);
    const std::string body = c.make();
    // Hands back what building the reply freed, so that the work below cannot reuse it unseen.
    malloc_trim(0);
    figure f;
    if (!campus::testing::resetPeakMemory())
      _exit(3);
    auto began = clock_type::now();
    f.kept = work(body);
    f.ms = std::chrono::duration<double, std::milli>(clock_type::now() - began).count();
    f.peakMiB = static_cast<double>(campus::testing::peakMemoryGrowth().value_or(0)) / (1 << 20);
    (void)!write(pipeEnds[1], &f, sizeof f);
    _exit(0);
  }
  close(pipeEnds[1]);
  figure f;
  if (read(pipeEnds[0], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) {
    std::fprintf(stderr, "campus-bench-reply: the measuring process failed\n");
    std::exit(1);
  }
  close(pipeEnds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return f;
}

int readAsTheTool(const std::string& body) {
  std::optional<campus::page> p = campus::decodePage(body);
  return p ? static_cast<int>(p->Jobs.size()) : -1;
}

int parseWhole(const std::string& body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec || !v.is_object())
    return -1;
  const boost::json::value* jobs = v.get_object().if_contains("Jobs");
  return jobs && jobs->is_array() ? static_cast<int>(jobs->get_array().size()) : -1;
}

int copyBytes(const std::string& body) {
  std::string copy = body;
  return copy.empty() ? -1 : static_cast<int>(copy[copy.size() / 2]);
}

figure median(std::vector<figure> rounds) {
  std::sort(rounds.begin(), rounds.end(), [](auto& a, auto& b) { return a.ms < b.ms; });
  figure m = rounds[rounds.size() / 2];
  std::vector<double> peaks;
  for (const figure& r : rounds)
    peaks.push_back(r.peakMiB);
  std::sort(peaks.begin(), peaks.end());
  m.peakMiB = peaks[peaks.size() / 2];
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::vector<replyCase> cases = {
      {"1500 jobs", [] { return smallJobs(1500, 0); }},
      {"20000 jobs in 31 MB", [] { return smallJobs(20000, 1400); }},
      {"one 30 MiB name",
       [] {
         return page(R"({"ID":")" + hexId(1) + R"(","Spec":{"Name":")" +
                     std::string(30u << 20, 'n') + R"("},"has_result":true})");
       }},
      {"10.5 M empty objects", [] { return emptyObjects(10500000); }},
  };
  std::printf("%-22s %8s | %-13s %9s %9s | %9s %9s | %9s %9s | %7s %7s %9s\n", "reply", "MB",
              "tool reads", "ms", "peak MiB", "whole ms", "peak MiB", "copy ms", "peak MiB",
              "ms/whole", "peak/whole", "peak/reply");
  for (const replyCase& c : cases) {
    std::vector<figure> ours, whole, copy;
    for (int r = 0; r < rounds; ++r) {
      ours.push_back(measured(c, readAsTheTool));
      whole.push_back(measured(c, parseWhole));
      copy.push_back(measured(c, copyBytes));
    }
    const figure o = median(ours), w = median(whole), k = median(copy);
    const double mb = static_cast<double>(c.make().size()) / 1e6;
    char verdict[32];
    std::snprintf(verdict, sizeof verdict, o.kept < 0 ? "refused" : "%d jobs", o.kept);
    std::printf(
        "%-22s %8.1f | %-13s %9.1f %9.1f | %9.1f %9.1f | %9.1f %9.1f | %7.2fx %9.2fx %8.2fx\n",
        c.name, mb, verdict, o.ms, o.peakMiB, w.ms, w.peakMiB, k.ms, k.peakMiB, o.ms / w.ms,
        o.peakMiB / std::max(w.peakMiB, 0.01), o.peakMiB * (1 << 20) / 1e6 / mb);
  }
  return 0;
}
