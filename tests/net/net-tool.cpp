// campus-download for the network lab's fault tests: the program's own start-up with the
// lab's deployment (linked in by tests/net/CMakeLists.txt) and shortened timings, so that
// outages past the stall limit and past the whole retry schedule take seconds. The shipped
// binary is never built from this file.

#include <chrono>

#include "tool/command-line.h"

namespace {

campus::tuning labTuning() {
  using std::chrono::milliseconds;
  campus::tuning t;
  t.download.retrySchedule = {milliseconds(500), milliseconds(1000), milliseconds(1500),
                              milliseconds(2000), milliseconds(2500)};
  t.download.stallLimit = milliseconds(CAMPUS_NET_STALL_MS);
  // Room for a SYN lost twice (sent again after 1 s and 3 s) under the loss case.
  t.centre.connect = milliseconds(4000);
  t.centre.handshake = milliseconds(4000);
  t.centre.responseHeaders = milliseconds(4000);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  campus::runCommandLine(argc, argv, labTuning());
}
