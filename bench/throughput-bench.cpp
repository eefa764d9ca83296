// Helper of bench/throughput that prepares a run: makes the certificates and the archive the
// file server serves, and finds free ports. The measured download is campus-bench-save's, in a
// process that does nothing else.
//
//   campus-bench pki DIR                 ca.pem, leaf.pem and leaf.key for 127.0.0.1 .. 127.0.0.9
//   campus-bench port ADDRESS            a free TCP port on ADDRESS
//   campus-bench archive PATH MIB        a stored (uncompressed) ZIP of MIB MiB of random bytes

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "download/zip-check.h"
#include "support/test-pki.h"

namespace {

using clock_type = std::chrono::steady_clock;

int fail(const std::string& text) {
  std::fprintf(stderr, "campus-bench: %s\n", text.c_str());
  return 1;
}

bool writeFile(const std::string& path, const std::string& text, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0)
    return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

int makePki(const std::string& dir) {
  const auto& p = campus::testing::pki();
  if (!writeFile(dir + "/ca.pem", p.ca.cert, 0644) ||
      !writeFile(dir + "/leaf.pem", p.leaf.cert, 0644) ||
      !writeFile(dir + "/leaf.key", p.leaf.key, 0600)) {
    return fail("cannot write the certificates to " + dir);
  }
  return 0;
}

int freePort(const std::string& address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (fd < 0 || ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return fail("cannot bind " + address);
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::printf("%u\n", ntohs(sa.sin_port));
  ::close(fd);
  return 0;
}

// ---- the archive ----

// xoshiro256**: fast, and its output does not compress, as a real result archive's would not.
class randomStream {
 public:
  explicit randomStream(std::uint64_t seed) {
    for (auto& s : s_) {
      seed += 0x9e3779b97f4a7c15ull;  // splitmix64 to spread the seed
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      s = z ^ (z >> 31);
    }
  }
  std::uint64_t next() {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::array<std::uint64_t, 4> s_{};
};

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

// One stored member, "result.bin", then the central directory and the end record. The local
// header's CRC is filled in once the data has been written.
int makeArchive(const std::string& path, long mib) {
  if (mib <= 0 || mib > 4000)
    return fail("archive size must be 1 to 4000 MiB (no ZIP64 here)");
  const std::uint32_t size = static_cast<std::uint32_t>(mib) * 1024u * 1024u;
  const std::string name = "result.bin";
  constexpr std::uint16_t dosTime = 0;
  constexpr std::uint16_t dosDate = (44 << 9) | (1 << 5) | 1;  // 2024-01-01

  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return fail("cannot create " + path);
  auto writeAll = [fd](const std::string& bytes) {
    return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  };

  auto header = [&](bool central, std::uint32_t crc) {
    std::string h;
    put32(h, central ? 0x02014b50 : 0x04034b50);
    if (central)
      put16(h, 20);  // made by
    put16(h, 10);    // needed to extract: stored
    put16(h, 0);     // flags
    put16(h, 0);     // method: stored
    put16(h, dosTime);
    put16(h, dosDate);
    put32(h, crc);
    put32(h, size);
    put32(h, size);
    put16(h, static_cast<std::uint16_t>(name.size()));
    put16(h, 0);  // extra
    if (central) {
      put16(h, 0);  // comment
      put16(h, 0);  // disk
      put16(h, 0);  // internal attributes
      put32(h, 0);  // external attributes
      put32(h, 0);  // local header offset
    }
    return h + name;
  };

  const std::string local = header(false, 0);
  if (!writeAll(local))
    return fail("cannot write " + path);

  randomStream random(static_cast<std::uint64_t>(clock_type::now().time_since_epoch().count()));
  std::vector<std::uint64_t> words(1 << 17);  // 1 MiB
  uLong crc = crc32(0L, Z_NULL, 0);
  for (std::uint32_t left = size; left > 0;) {
    for (auto& w : words)
      w = random.next();
    const std::uint32_t n = std::min<std::uint32_t>(left, words.size() * sizeof(std::uint64_t));
    const auto* bytes = reinterpret_cast<const Bytef*>(words.data());
    crc = crc32(crc, bytes, n);
    if (!writeAll(std::string(reinterpret_cast<const char*>(bytes), n))) {
      return fail("cannot write " + path);
    }
    left -= n;
  }

  const std::string central = header(true, static_cast<std::uint32_t>(crc));
  std::string end;
  put32(end, 0x06054b50);
  put16(end, 0);  // this disk
  put16(end, 0);  // disk of the central directory
  put16(end, 1);  // entries here
  put16(end, 1);  // entries in all
  put32(end, static_cast<std::uint32_t>(central.size()));
  put32(end, static_cast<std::uint32_t>(local.size()) + size);  // central directory offset
  put16(end, 0);                                                // comment
  const std::string fixed = header(false, static_cast<std::uint32_t>(crc));
  if (!writeAll(central + end) ||
      ::pwrite(fd, fixed.data(), fixed.size(), 0) != static_cast<ssize_t>(fixed.size()) ||
      ::close(fd) != 0) {
    return fail("cannot write " + path);
  }
  if (campus::checkZipDirectory(path) != campus::zipVerdict::readable)
    return fail("the archive made does not open");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "pki")
    return makePki(args[1]);
  if (args.size() == 2 && args[0] == "port")
    return freePort(args[1]);
  if (args.size() == 3 && args[0] == "archive")
    return makeArchive(args[1], std::stol(args[2]));
  return fail("usage: pki DIR | port ADDRESS | archive PATH MIB");
}
