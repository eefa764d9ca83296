// The measured client of bench/throughput: one download through the tool's own save path and
// nothing else, linked as campus-download is, so that its CPU time and peak memory are the
// download's. The certificates, ports and archive come from campus-bench, in other processes.
// It starts and ends as the tool does: the patterns compiled first, the download on a task
// thread of its own, and the end through the platform's immediate exit.
//
//   campus-bench-save CA CENTRE-PORT NODE-PORT ID DIR
//        one download of job ID into DIR, as the tool makes it: locate on 127.0.0.1, fetch from
//        node-a on 127.0.0.2, flush, ZIP check, link. Prints one JSON line of timings.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "centre/session.h"
#include "common/context.h"
#include "common/deployment.h"
#include "common/patterns.h"
#include "download/save.h"
#include "download/transfer.h"
#include "platform/process.h"

namespace {

using clock_type = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "campus-bench-save: %s\n", text.c_str());
  campus::platform::exitNow(1);
}

// The CA file in one piece; empty when it cannot be read.
std::string readFile(const char* path) {
  std::string text;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return text;
  char block[4096];
  ssize_t n;
  while ((n = ::read(fd, block, sizeof block)) > 0)
    text.append(block, static_cast<std::size_t>(n));
  ::close(fd);
  return n < 0 ? std::string() : text;
}

bool parsePort(const char* text, std::uint16_t& port) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v <= 0 || v > 65535)
    return false;
  port = static_cast<std::uint16_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6)
    fail("usage: CA CENTRE-PORT NODE-PORT ID DIR");
  campus::preparePatterns();

  campus::deployment where;
  where.centreAddress = "127.0.0.1";
  where.centreCA = readFile(argv[1]);
  if (where.centreCA.empty())
    fail(std::string("no CA in ") + argv[1]);
  if (!parsePort(argv[2], where.resultPort) || !parsePort(argv[3], where.nodePort))
    fail("bad port");
  where.webPort = where.resultPort;
  where.nodeAddresses = {{"node-a", "127.0.0.2"}};
  const std::string id = argv[4];
  const std::string dir = argv[5];
  auto session = campus::newSession(where);

  campus::context download;
  campus::transfer t([&download] { download.cancel(); });

  // The download runs on a task thread of its own, as in the tool; this thread watches its
  // progress, as the page does, to split the time into the transfer and the commit (flush,
  // ZIP check, link) at the step to "checking".
  campus::outcome saved;
  std::atomic<bool> finished{false};
  const auto start = clock_type::now();
  clock_type::time_point end{};
  std::thread task([&] {
    // No retries: a benchmark run that needs one is a failed run.
    saved =
        campus::save(t, download, campus::downloadJob{*campus::jobId::of(id), session, dir, {}});
    end = clock_type::now();
    finished = true;
  });
  clock_type::time_point checkingAt{};
  while (!finished.load()) {
    if (checkingAt == clock_type::time_point{} &&
        t.status().State == campus::transferState::checking)
      checkingAt = clock_type::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  task.join();

  if (!saved)
    fail("download failed: " + saved.error().text());
  const auto bytes = t.status().Bytes;
  auto seconds = [](clock_type::duration d) { return std::chrono::duration<double>(d).count(); };
  const double total = seconds(end - start);
  const double fetch = checkingAt == clock_type::time_point{} ? total : seconds(checkingAt - start);
  std::printf("{\"bytes\":%lld,\"seconds\":%.4f,\"fetchSeconds\":%.4f,\"commitSeconds\":%.4f}\n",
              static_cast<long long>(bytes), total, fetch, total - fetch);
  campus::platform::exitNow(0);
}
