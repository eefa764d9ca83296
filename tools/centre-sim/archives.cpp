// Result archives for the simulator: real ZIP files (stored members, CRC-32 filled in), written
// through one fixed buffer so that the big one never sits in memory.

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/text.h"
#include "sim-util.h"
#include "sim.h"

namespace sim {

namespace {

// One fill, one CRC update and one write each cover at most this many bytes. It is a multiple of
// 8, so a member's random bytes break off inside a 64-bit word only in its last chunk.
constexpr std::size_t bufferBytes = 1 << 20;
// Offsets and sizes are 32-bit in the plain ZIP records written here.
constexpr std::int64_t zip32Limit = 0xFFFFFFFFll;
// 2024-05-17 10:30:00 in MS-DOS form.
constexpr std::uint16_t dosTime = (10 << 11) | (30 << 5);
// The year is counted from 1980, so 2024 is stored as 44. A fixed stamp keeps the clock out of the
// file: the same members and seed give the same bytes.
constexpr std::uint16_t dosDate = ((2024 - 1980) << 9) | (5 << 5) | 17;

// ZIP fields are little-endian whatever the host is: 0x1234 is appended as 34 12.
void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A write may take only part of the data, so the loop moves on by what was accepted and starts
// again after an interrupting signal. On failure errno is left for the caller's message.
bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// pwrite leaves the file position alone, so a field near the start of a member can be patched
// while the next writeAll still appends at the end.
bool writeAt(int fd, const std::string& bytes, std::int64_t offset) {
  return ::pwrite(fd, bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(bytes.size());
}

// Deterministic member contents: incompressible bytes, or lines that look like a job's log.
class contentSource {
 public:
  // The low bit is forced on because xorshift never leaves an all-zero state. As a result seeds 6
  // and 7 give the same contents.
  contentSource(std::uint64_t seed, bool text) : state_(seed | 1), text_(text) {}

  // Both modes continue where the previous call stopped. Text does not depend on how it is split
  // into calls, but random mode drops the unused bytes of its last word, so changing the chunk
  // size could change the output.
  void fill(char* out, std::size_t n) {
    if (text_) {
      fillText(out, n);
      return;
    }
    std::size_t i = 0;
    while (i < n) {
      std::uint64_t v = next();
      for (int b = 0; b < 8 && i < n; ++b, ++i)
        out[i] = static_cast<char>((v >> (8 * b)) & 0xFF);
    }
  }

 private:
  std::uint64_t next() {
    // xorshift64*
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 2685821657736338717ull;
  }

  // Lines are made one at a time and cut to fit the request. With 20 bytes of room and a 66-byte
  // line, 20 are copied and the other 46 wait in pending_ for the next call.
  void fillText(char* out, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
      if (pending_.empty()) {
        // The step number also drives the clock, one second a step: step 3661 is stamped 11:01:01.
        // Hours run from 10 to 19 and then start over.
        ++step_;
        std::array<char, 160> line{};
        std::uint64_t v = next();
        int len = std::snprintf(line.data(), line.size(),
                                "[2024-05-17 %02d:%02d:%02d] step %06llu  residual=%.4e  dt=%.4f\n",
                                static_cast<int>(10 + step_ / 3600 % 10),
                                static_cast<int>(step_ / 60 % 60), static_cast<int>(step_ % 60),
                                static_cast<unsigned long long>(step_),
                                static_cast<double>(v % 100000) * 1e-9 + 1e-7,
                                static_cast<double>(v % 97) * 1e-4 + 1e-3);
        pending_.assign(line.data(), static_cast<std::size_t>(len));
      }
      std::size_t take = std::min(pending_.size(), n - i);
      std::memcpy(out + i, pending_.data(), take);
      pending_.erase(0, take);
      i += take;
    }
  }

  std::uint64_t state_;
  bool text_;
  std::uint64_t step_ = 0;
  std::string pending_;
};

// The 32 digest bytes become 64 hex digits.
std::string sha256Hex(const std::string& text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &n, EVP_sha256(), nullptr);
  std::string out;
  campus::text::appendHex(out, digest.data(), n);
  return out;
}

// The name becomes the start of the file name, as in big-7.zip for serial 7.
const char* kindName(archiveKind kind) {
  switch (kind) {
    case archiveKind::tiny:
      return "tiny";
    case archiveKind::small:
      return "small";
    case archiveKind::medium:
      return "medium";
    case archiveKind::big:
      return "big";
    case archiveKind::corrupt:
      return "corrupt";
  }
  return "archive";
}

}  // namespace

// Returns nothing on success and a message on failure. Each member is written as header, then
// data, then its CRC patched back into the header, while its directory entry is collected in
// memory; the directory and end record go out last.
std::optional<std::string> writeZip(const std::filesystem::path& file,
                                    const std::vector<member>& members, std::uint64_t seed) {
  // O_EXCL makes an existing file of that name an error, so an archive is never overwritten.
  fileHandle fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0)
    return "cannot create " + file.string() + ": " + std::strerror(errno);

  std::vector<char> buffer(bufferBytes);
  std::string directory;
  std::int64_t offset = 0;
  std::uint64_t memberSeed = seed;
  for (const member& m : members) {
    // 30 is the fixed length of a local header. Checking before anything of the member is written
    // keeps its size and offset within the 32-bit casts below.
    if (offset + m.size + 30 + static_cast<std::int64_t>(m.name.size()) >= zip32Limit)
      return "archive too large for plain ZIP records";
    // Needed twice after offset has moved on: for patching the CRC and for the directory entry.
    const std::int64_t headerAt = offset;
    std::string header;
    put32(header, 0x04034b50);
    put16(header, 20);  // version needed: 2.0
    put16(header, 0);   // flags
    put16(header, 0);   // method: stored
    put16(header, dosTime);
    put16(header, dosDate);
    put32(header, 0);  // CRC-32, filled in once the data is written
    put32(header, static_cast<std::uint32_t>(m.size));
    put32(header, static_cast<std::uint32_t>(m.size));
    put16(header, static_cast<std::uint16_t>(m.name.size()));
    put16(header, 0);
    header += m.name;
    if (!writeAll(fd.get(), header.data(), header.size()))
      return "write failed: " + std::string(std::strerror(errno));
    offset += static_cast<std::int64_t>(header.size());

    // The assignment inside the call is deliberate: each member steps the seed on, so members of
    // one archive start from different seeds and the chain still depends only on the archive's
    // seed.
    contentSource source(memberSeed = memberSeed * 6364136223846793005ull + 1442695040888963407ull,
                         m.text);
    uLong crc = crc32(0L, Z_NULL, 0);
    for (std::int64_t left = m.size; left > 0;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(left, bufferBytes));
      source.fill(buffer.data(), n);
      crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(n));
      if (!writeAll(fd.get(), buffer.data(), n))
        return "write failed: " + std::string(std::strerror(errno));
      left -= static_cast<std::int64_t>(n);
    }
    offset += m.size;
    std::string crcBytes;
    put32(crcBytes, static_cast<std::uint32_t>(crc));
    // The CRC field follows the signature (4 bytes) and five 16-bit fields: 4 + 5 * 2 = 14.
    if (!writeAt(fd.get(), crcBytes, headerAt + 14))
      return "write failed: " + std::string(std::strerror(errno));

    put32(directory, 0x02014b50);
    put16(directory, (3 << 8) | 30);  // made by: Unix, 3.0
    put16(directory, 20);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, dosTime);
    put16(directory, dosDate);
    put32(directory, static_cast<std::uint32_t>(crc));
    put32(directory, static_cast<std::uint32_t>(m.size));
    put32(directory, static_cast<std::uint32_t>(m.size));
    put16(directory, static_cast<std::uint16_t>(m.name.size()));
    put16(directory, 0);  // extra
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    // The upper 16 bits hold the Unix mode: a regular file, rw-r--r--.
    put32(directory, 0100644u << 16);
    put32(directory, static_cast<std::uint32_t>(headerAt));
    directory += m.name;
  }
  std::string end;
  put32(end, 0x06054b50);
  put16(end, 0);
  put16(end, 0);
  put16(end, static_cast<std::uint16_t>(members.size()));
  put16(end, static_cast<std::uint16_t>(members.size()));
  // Both values are taken before the end record joins the directory: the size must not count that
  // record, and offset is now where the directory begins.
  put32(end, static_cast<std::uint32_t>(directory.size()));
  put32(end, static_cast<std::uint32_t>(offset));
  put16(end, 0);
  directory += end;
  if (offset + static_cast<std::int64_t>(directory.size()) >= zip32Limit)
    return "archive too large for plain ZIP records";
  // Closing is part of the success test, since some write errors are reported only then.
  if (!writeAll(fd.get(), directory.data(), directory.size()) || !fd.close())
    return "write failed: " + std::string(std::strerror(errno));
  return std::nullopt;
}

archiveShelf::archiveShelf(std::filesystem::path dir, std::int64_t bigBytes)
    : dir_(std::move(dir)), bigBytes_(bigBytes) {}

// The three text members are common to every kind. A corrupt archive has the same members as a
// small one, so only the cut made afterwards sets it apart.
std::vector<member> archiveShelf::membersOf(archiveKind kind) const {
  std::vector<member> logs{
      {"job.out", 48 * 1024, true}, {"job.err", 3 * 1024, true}, {"input/params.yaml", 1200, true}};
  switch (kind) {
    case archiveKind::tiny:
      logs.push_back({"summary.csv", 40 * 1024, true});
      return logs;
    case archiveKind::small:
    case archiveKind::corrupt:
      logs.push_back({"output/fields-0001.bin", 2 * mebibyte, false});
      return logs;
    case archiveKind::medium:
      logs.push_back({"output/checkpoint-0001.bin", 12 * mebibyte, false});
      logs.push_back({"output/checkpoint-0002.bin", 12 * mebibyte, false});
      return logs;
    case archiveKind::big:
      logs.push_back({"output/trajectory.bin", bigBytes_, false});
      return logs;
  }
  return logs;
}

// Returns null and sets error on failure. Only the serial is taken under the lock, so a slow big
// archive does not hold up other callers; the serial gives each its own file name.
std::shared_ptr<const archive> archiveShelf::make(archiveKind kind, std::string& error) {
  std::uint64_t serial;
  {
    std::lock_guard g(mu_);
    serial = next_++;
  }
  auto made = std::make_shared<archive>();
  made->file = dir_ / (std::string(kindName(kind)) + "-" + std::to_string(serial) + ".zip");
  // The product is formed before the XOR, so both serial and kind enter the seed, and two archives
  // of one kind differ in content.
  const std::uint64_t seed = serial * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(kind);
  if (auto failed = writeZip(made->file, membersOf(kind), seed)) {
    error = *failed;
    return nullptr;
  }
  std::error_code ec;
  if (kind == archiveKind::corrupt) {
    // Cut into the end-of-central-directory record: the archive's directory cannot be found.
    auto size = std::filesystem::file_size(made->file, ec);
    if (!ec)
      std::filesystem::resize_file(made->file, size - 10, ec);
  }
  // Read after the cut, so size, etag and version describe the file as it will be served. The end
  // record is 22 bytes long, and 12 of them remain.
  made->size = static_cast<std::int64_t>(std::filesystem::file_size(made->file, ec));
  if (ec) {
    error = "cannot read back " + made->file.string() + ": " + ec.message();
    return nullptr;
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // The quotes belong to the value, as HTTP entity tags require. Size comes first in hex, then the
  // creation time in microseconds plus the serial: a 255-byte file starts with ff.
  char etag[64];
  std::snprintf(etag, sizeof etag, "\"%llx-%llx\"", static_cast<unsigned long long>(made->size),
                static_cast<unsigned long long>(
                    std::chrono::duration_cast<std::chrono::microseconds>(now).count() + serial));
  made->etag = etag;
  // A hash of path, seed and etag, not of the file's bytes, which spares reading a big archive
  // again. It identifies this one creation, not equal contents.
  made->version = sha256Hex(made->file.string() + "/" + std::to_string(seed) + "/" + made->etag);
  return made;
}

}  // namespace sim
