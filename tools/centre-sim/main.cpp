// centre-sim: the computing centre and its result machines on this machine's loopback
// addresses, for trying the tool end to end and for the browser tests. Runs until SIGINT or
// SIGTERM, then removes the archives it made.

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "sim.h"

namespace {

// The usage text states this default as plain text, so a change here has to be made there as well.
constexpr std::int64_t defaultBigMib = 640;
// Plain ZIP records hold offsets below 4 GiB.
constexpr std::int64_t largestBigMib = 3900;

// parse prints this on standard output for --help and on standard error after the reason when it
// refuses an option. The 45 seconds and the defaults in it are not built from constants.
const char* usage =
    "usage: centre-sim [options]\n"
    "\n"
    "Serves the centre's web service and result interface and the six result machines'\n"
    "file service with a demo job list, until interrupted (Ctrl-C).\n"
    "\n"
    "  --big-mib N          size of the big archive in MiB (default 640)\n"
    "  --rate KIB           send every archive at most KIB KiB/s per download (default: no limit)\n"
    "  --drop-every MIB     drop the connection after every MIB MiB of one response\n"
    "  --stall SECONDS      pause every response once for SECONDS (more than 45 makes the tool\n"
    "                       give up on the attempt and resume)\n"
    "  --stall-at MIB       where in the response the pause comes (default 1)\n"
    "  --busy N             answer the first N fetches of every archive with 503\n"
    "  --change-archive     replace an archive when a dropped connection ends a fetch of it, so\n"
    "                       the resumed download finds another archive (use with --drop-every)\n"
    "  --chaos PERCENT      give each archive fetch this chance of one random fault: a drop, a\n"
    "                       stall (now and then past 45 s), or a drop with the archive replaced;\n"
    "                       a quarter of that chance again of a 503 before it\n"
    "  --centre ADDRESS     the centre's address (default: the tool's built-in one)\n"
    "  --web-port PORT      the web service's port (default: built in)\n"
    "  --result-port PORT   the result interface's port (default: built in)\n"
    "  --node-port PORT     the result machines' port (default: built in)\n"
    "  --nodes ID=ADDR,...  the six result machines (default: built in)\n"
    "  --ca-cert FILE       the CA certificate to issue server certificates from\n"
    "  --ca-key FILE        its private key (default: the build's demo CA)\n"
    "  --temp DIR           where to make the archive folder (default: the system's)\n"
    "  --quiet              no request log on standard error\n"
    "  --exit-with-parent   stop (and clean up) when the process that started it ends\n";

// main fills the addresses, ports and CA paths with built-in values before parse runs, so an
// option only has to overwrite its own field. An empty temp stands for the system's temporary
// folder.
struct options {
  sim::faults f;
  std::int64_t bigMib = defaultBigMib;
  sim::endpoints at;
  std::string caCert;
  std::string caKey;
  std::string temp;
  bool quiet = false;
  bool exitWithParent = false;
};

// Copies the file byte for byte. A file that cannot be opened gives false and leaves out as it
// was; an empty file gives true and an empty string.
bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

// The bounds are inclusive, and out is written only when the text passes, so a refused value
// leaves the default in place.
template <typename T>
bool number(const std::string& text, T& out, T low, T high) {
  T v{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it cannot use, so p must have reached the end: "12x"
  // is refused, as are an empty text and " 5". A number too large for T comes back as an error in
  // ec.
  if (ec != std::errc() || p != text.data() + text.size() || v < low || v > high)
    return false;
  out = v;
  return true;
}

bool parseNodes(const std::string& text, std::vector<campus::nodeAddress>& out) {
  out.clear();
  std::stringstream s(text);
  std::string pair;
  while (std::getline(s, pair, ',')) {
    auto eq = pair.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == pair.size())
      return false;
    out.push_back({pair.substr(0, eq), pair.substr(eq + 1)});
  }
  return !out.empty();
}

// Returns 0 to go on, else the exit status.
int parse(int argc, char** argv, options& o) {
  // Gives the reason first and the usage after it, and returns 2 for parse to pass on as the exit
  // status.
  auto fail = [](const std::string& why) {
    std::cerr << "centre-sim: " << why << "\n\n" << usage;
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool hasValue = false;
    // Accepts "--rate=512" as well as "--rate 512". Only the first equals sign divides the
    // argument, so "--nodes=a=1,b=2" keeps "a=1,b=2" as its value.
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      hasValue = true;
    }
    // Gets the option's value from behind the equals sign, or else from the next argument,
    // whatever that looks like. Moving i on keeps the loop from reading that argument again as an
    // option.
    auto take = [&]() -> bool {
      if (hasValue)
        return true;
      if (i + 1 >= argc)
        return false;
      value = argv[++i];
      return true;
    };
    if (arg == "-h" || arg == "--help") {
      // main turns this negative status into exit status 0; returning 0 here would start the
      // simulator after the help text.
      std::cout << usage;
      return -1;
    }
    // The options without a value must be tested before the take() branch, which would swallow the
    // argument after them. Every branch below that one can rely on value being filled.
    if (arg == "--quiet") {
      o.quiet = true;
    } else if (arg == "--exit-with-parent") {
      o.exitWithParent = true;
    } else if (arg == "--change-archive") {
      o.f.changeArchive = true;
    } else if (!take()) {
      return fail(arg + " needs a value");
    } else if (arg == "--big-mib") {
      if (!number<std::int64_t>(value, o.bigMib, 1, largestBigMib))
        return fail("--big-mib takes 1 to " + std::to_string(largestBigMib));
    } else if (arg == "--rate") {
      std::int64_t kib = 0;
      // The upper limit keeps the product small: 2^30 KiB is 2^40 bytes, well inside 64 bits.
      if (!number<std::int64_t>(value, kib, 1, 1 << 30))
        return fail("--rate takes a positive number of KiB/s");
      // Kept in bytes per second, so 512 becomes 524288.
      o.f.bytesPerSecond = kib * 1024;
    } else if (arg == "--drop-every") {
      std::int64_t m = 0;
      if (!number<std::int64_t>(value, m, 1, 1 << 20))
        return fail("--drop-every takes a positive number of MiB");
      o.f.dropEveryBytes = m * sim::mebibyte;
    } else if (arg == "--stall") {
      int s = 0;
      if (!number(value, s, 1, 3600))
        return fail("--stall takes 1 to 3600 seconds");
      o.f.stall = std::chrono::seconds(s);
    } else if (arg == "--stall-at") {
      std::int64_t m = 0;
      // Zero is allowed here. The sender looks for the stall point after a write, so the pause
      // then follows the first chunk.
      if (!number<std::int64_t>(value, m, 0, 1 << 20))
        return fail("--stall-at takes a number of MiB");
      o.f.stallAtBytes = m * sim::mebibyte;
    } else if (arg == "--busy") {
      if (!number(value, o.f.busyBurst, 1, 100))
        return fail("--busy takes 1 to 100");
    } else if (arg == "--chaos") {
      if (!number(value, o.f.chaosPercent, 1, 100))
        return fail("--chaos takes 1 to 100");
    } else if (arg == "--centre") {
      o.at.centreAddress = value;
    } else if (arg == "--web-port" || arg == "--result-port" || arg == "--node-port") {
      std::uint16_t port = 0;
      // Parsing straight into 16 bits refuses 70000 as out of range, and the lower bound refuses
      // 0.
      if (!number<std::uint16_t>(value, port, 1, 65535))
        return fail(arg + " takes a port number");
      (arg == "--web-port"      ? o.at.webPort
       : arg == "--result-port" ? o.at.resultPort
                                : o.at.nodePort) = port;
    } else if (arg == "--nodes") {
      // The list given replaces the built-in one as a whole; nothing is merged.
      if (!parseNodes(value, o.at.nodes))
        return fail("--nodes takes ID=ADDRESS pairs separated by commas");
    } else if (arg == "--ca-cert") {
      o.caCert = value;
    } else if (arg == "--ca-key") {
      o.caKey = value;
    } else if (arg == "--temp") {
      o.temp = value;
    } else {
      // An unknown option gets here only if take() found a value for it. As the last argument and
      // without an equals sign, it is reported as needing a value.
      return fail("unknown option " + arg);
    }
  }
  return 0;
}

// Turns the settings back into the units of the options, for the line main prints at start: a rate
// of 524288 bytes and a busy burst of 2 read "512 KiB/s per download, 2 × 503 per archive".
std::string describe(const sim::faults& f) {
  std::string out;
  auto add = [&out](const std::string& s) { out += (out.empty() ? "" : ", ") + s; };
  if (f.bytesPerSecond > 0)
    add(std::to_string(f.bytesPerSecond / 1024) + " KiB/s per download");
  if (f.dropEveryBytes > 0)
    add("drop every " + std::to_string(f.dropEveryBytes / sim::mebibyte) + " MiB");
  if (f.stall.count() > 0)
    add("stall " + std::to_string(f.stall.count() / 1000) + " s at " +
        std::to_string(f.stallAtBytes / sim::mebibyte) + " MiB");
  if (f.busyBurst > 0)
    add(std::to_string(f.busyBurst) + " × 503 per archive");
  if (f.changeArchive)
    add("archives change after a drop");
  if (f.chaosPercent > 0)
    add(std::to_string(f.chaosPercent) + " % of fetches meet a random fault");
  return out.empty() ? "none" : out;
}

}  // namespace

// The order here matters: signals are blocked first, options and CA files are checked before
// anything is put on disk, the archives are built before a server listens, and the servers stop
// before the archives go.
int main(int argc, char** argv) {
  // Signals are taken by sigwait below; block them before any thread exists so that every
  // thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // With SIGHUP in the set, closing the terminal also leads to the normal clean-up.
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Clients often leave in the middle of a download. Writing to such a connection must fail with
  // an error and not end the process.
  signal(SIGPIPE, SIG_IGN);

  // Taken early, to be compared once the parent-death signal has been set up.
  const pid_t starter = getppid();
  const campus::deployment& built = campus::builtInDeployment();
  options o;
  o.at = {built.centreAddress, built.webPort, built.resultPort, built.nodePort,
          built.nodeAddresses};
  // The certificate is looked for as ca.pem beside the key. This happens before parse, so --ca-key
  // alone does not move the certificate's path.
  o.caKey = CAMPUS_DEMO_CA_KEY;
  if (!o.caKey.empty())
    o.caCert = (std::filesystem::path(o.caKey).parent_path() / "ca.pem").string();
  if (int status = parse(argc, argv, o); status != 0)
    return status < 0 ? 0 : status;
  // The signal asked for is one that sigwait takes, so the end of the starter goes through the
  // same shutdown as Ctrl-C.
  if (o.exitWithParent) {
    // A test run or the demo script may be killed outright; the simulator then stops as well
    // instead of keeping the demo ports and its archives.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The kernel reports only a parent that ends after the prctl call. If the starter ended before
    // it, this process already has another parent and no signal would come, so it leaves at once.
    // Nothing has been made yet that needs removing.
    if (getppid() != starter)
      return 1;
  }

  std::string caCertPem;
  std::string caKeyPem;
  if (o.caKey.empty() || !readFile(o.caCert, caCertPem) || !readFile(o.caKey, caKeyPem)) {
    std::cerr << "centre-sim: cannot read the CA certificate and key (" << o.caCert << ", "
              << o.caKey << "); give them with --ca-cert and --ca-key\n";
    return 1;
  }

  std::error_code ec;
  std::filesystem::path parent =
      o.temp.empty() ? std::filesystem::temp_directory_path(ec) : std::filesystem::path(o.temp);
  // mkdtemp writes the name it chose over the X characters, so the pattern has to be a string that
  // can be changed, and it holds the real path afterwards.
  std::string pattern = (parent / "centre-sim-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::cerr << "centre-sim: cannot make a folder under " << parent << "\n";
    return 1;
  }
  const std::filesystem::path folder = pattern;
  // Every return from here on must call this first, or the archives stay on the disk. Errors are
  // ignored, since the program is ending anyway.
  auto cleanUp = [&folder] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  };

  sim::archiveShelf shelf(folder, o.bigMib * sim::mebibyte);
  // The catalogue is given the same addresses and ports that the servers are started on, with the
  // options already applied.
  campus::deployment where = built;
  where.centreAddress = o.at.centreAddress;
  where.webPort = o.at.webPort;
  where.resultPort = o.at.resultPort;
  where.nodePort = o.at.nodePort;
  where.nodeAddresses = o.at.nodes;
  sim::catalogue jobs(shelf, where, o.f);

  std::cout << "centre-sim: writing archives (the big one is " << o.bigMib << " MiB) to "
            << folder.string() << " ..." << std::endl;
  std::string error;
  if (!jobs.build(error)) {
    std::cerr << "centre-sim: " << error << "\n";
    cleanUp();
    return 1;
  }
  // The servers keep a reference to jobs, so jobs is declared before running and outlives it.
  auto running = sim::services::start(jobs, o.at, caCertPem, caKeyPem, o.quiet, error);
  if (!running) {
    std::cerr << "centre-sim: " << error << "\n";
    cleanUp();
    return 1;
  }

  std::cout << "centre-sim: centre web service  https://" << o.at.centreAddress << ":"
            << o.at.webPort << "\n"
            << "centre-sim: result interface    https://" << o.at.centreAddress << ":"
            << o.at.resultPort << "\n";
  std::cout << "centre-sim: result machines     ";
  for (std::size_t i = 0; i < o.at.nodes.size(); ++i)
    std::cout << (i ? ", " : "") << o.at.nodes[i].id << "=" << o.at.nodes[i].address;
  std::cout << " (port " << o.at.nodePort << ")\n";
  for (const auto& a : jobs.accounts()) {
    std::cout << "centre-sim: account  " << a.username << " / " << a.password
              << (a.admin ? "   (administrator: may list all users' jobs)" : "   (regular user)")
              << "\n";
  }
  // Printed only once every server has started, and flushed by endl, so a script reading a pipe
  // can wait for the ready line.
  std::cout << "centre-sim: faults: " << describe(o.f) << "\n"
            << "centre-sim: " << jobs.jobCount() << " jobs\n"
            << "centre-sim: ready" << std::endl;

  int signalNumber = 0;
  // A blocked signal stays pending, so a Ctrl-C pressed while the archives were being written
  // takes effect here.
  sigwait(&stopSignals, &signalNumber);
  // The handlers open files in the folder, so the servers must have stopped before cleanUp removes
  // it.
  running->stop();
  running.reset();
  cleanUp();
  std::cout << "centre-sim: stopped" << std::endl;
  return 0;
}
