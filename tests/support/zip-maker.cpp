/*
 * Writes real ZIP archives through libzip, reads their layout back and damages them. Member
 * content is not held in memory while writing: libzip calls streamCallback as zip_close writes the
 * archive, and each byte is computed from the seed and its offset, so pseudoRandomBytes can give
 * the same bytes again. Describing and damaging do load the whole file, where layoutOf finds the
 * end record and the central directory that the damage cases then edit. Failures this code checks
 * for end in fail, which throws std::runtime_error.
 */
#include "support/zip-maker.h"

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "download/zip-check.h"

namespace campus::testing {

namespace {

// The SplitMix64 mixing step: neighbouring inputs give unrelated outputs. It keeps no state, which
// lets fillStream compute a word without the ones before it.
std::uint64_t splitMix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Byte i of a seed's stream depends only on (seed, i), so any way of reading it agrees.
void fillStream(std::uint32_t seed, std::uint64_t offset, char* out, std::size_t n) {
  // The seed sits from bit 40 up and the word index below it, so different seeds share no input to
  // splitMix while offsets stay under 2^43 bytes.
  const std::uint64_t key = static_cast<std::uint64_t>(seed) << 40;
  std::size_t done = 0;
  while (done < n) {
    const std::uint64_t at = offset + done;
    const std::uint64_t word = splitMix(key ^ (at / 8));
    // Offset 13 falls in word 1 at byte 5, so 3 bytes finish that word and the next round starts
    // on a word boundary. This makes split reads agree with one long read.
    const std::size_t within = static_cast<std::size_t>(at % 8);
    const std::size_t take = std::min<std::size_t>(8 - within, n - done);
    // Shifting takes the lowest byte first, so the stream is the same on machines of either byte
    // order.
    for (std::size_t k = 0; k < take; ++k)
      out[done + k] = static_cast<char>((word >> (8 * (within + k))) & 0xFF);
    done += take;
  }
}

// A libzip source that produces a member's content on demand.
struct streamSource {
  std::uint32_t seed = 1;
  std::uint64_t size = 0;
  // The next byte to hand out. It never passes size, so the subtraction in the read case cannot
  // wrap.
  std::uint64_t position = 0;
  zip_error_t error{};
};

zip_int64_t streamCallback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<streamSource*>(user);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      // Each opening must start again from the first byte.
      s->position = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      // Near the end fewer than len bytes are given, and at the end 0, which tells libzip that the
      // data is over.
      const std::uint64_t n = std::min<std::uint64_t>(len, s->size - s->position);
      fillStream(s->seed, s->position, static_cast<char*>(data), static_cast<std::size_t>(n));
      s->position += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = s->size;
      st->mtime = 1'700'000'000;  // a fixed time keeps archives of equal members equal
      st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&s->error);
      // The source owns its state, so the state ends here once zip_source_function has succeeded.
      delete s;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      // Seeking is not offered, so the content is read front to back. The -1 ends the argument
      // list.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                            ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("zip maker: " + what);
}

std::uint64_t little(const std::string& b, std::uint64_t at, int bytes) {
  if (at + static_cast<std::uint64_t>(bytes) > b.size())
    fail("record beyond the end of the file");
  std::uint64_t v = 0;
  // Goes from the highest byte down: the bytes 34 12 give 0x12, then 0x1234. The cast stops bytes
  // from 0x80 up being sign-extended.
  for (int i = bytes - 1; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::uint64_t>(i)]);
  return v;
}

// Overwrites bytes in place and does not grow the string, so the field must lie inside it.
void putLittle(std::string& b, std::uint64_t at, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i)
    b[at + static_cast<std::uint64_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

zipLayout layoutOf(const std::string& b) {
  constexpr std::size_t endRecordBytes = 22;
  if (b.size() < endRecordBytes)
    fail("too short for an end record");
  // The record's 22 bytes and a comment of at most 65,535 make 65,557, the farthest from the end
  // that the record can start.
  const std::size_t lowest = b.size() > 65'557 ? b.size() - 65'557 : 0;
  std::size_t at = b.size() - endRecordBytes;
  // Searching backwards also finds a record with junk behind it: 100 extra bytes cost 100 steps.
  while (b.compare(at, 4, "PK\x05\x06", 4) != 0) {
    if (at == lowest)
      fail("no end record");
    --at;
  }
  zipLayout out;
  out.endRecordOffset = at;
  out.entries = little(b, at + 10, 2);
  out.directorySize = little(b, at + 12, 4);
  out.directoryOffset = little(b, at + 16, 4);
  // The ZIP64 locator takes the 20 bytes before the classic record. Its byte 8 starts the offset
  // of the ZIP64 record, whose wider fields replace the three values read above.
  if (at >= 20 && b.compare(at - 20, 4, "PK\x06\x07", 4) == 0) {
    const std::uint64_t record = little(b, at - 20 + 8, 8);
    if (b.compare(record, 4, "PK\x06\x06", 4) != 0)
      fail("ZIP64 locator without its record");
    out.zip64 = true;
    out.entries = little(b, record + 32, 8);
    out.directorySize = little(b, record + 40, 8);
    out.directoryOffset = little(b, record + 48, 8);
  }
  return out;
}

void writeWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out)
    fail("cannot write " + path);
}

}  // namespace

std::string pseudoRandomBytes(std::uint32_t seed, std::uint64_t offset, std::size_t n) {
  std::string out(n, '\0');
  fillStream(seed, offset, out.data(), n);
  return out;
}

void writeZip(const std::string& path, const std::vector<zipMember>& members) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr)
    fail("cannot create " + path + " (libzip error " + std::to_string(code) + ")");
  for (const zipMember& m : members) {
    auto* state = new streamSource{m.seed, m.size, 0, {}};
    zip_error_init(&state->error);
    zip_source_t* source = zip_source_function(archive, &streamCallback, state);
    // Nothing owns the state yet, so it is released by hand; from here on the source does that.
    if (source == nullptr) {
      zip_error_fini(&state->error);
      delete state;
      zip_discard(archive);
      fail("cannot make a source");
    }
    zip_int64_t index = zip_file_add(archive, m.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    // A failed add leaves the source with the caller. After a successful one the archive owns it,
    // and zip_discard is enough.
    if (index < 0) {
      zip_source_free(source);
      zip_discard(archive);
      fail("cannot add " + m.name);
    }
    // Stored members take exactly their size in the file, which writeZipOfSize relies on.
    if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) != 0) {
      zip_discard(archive);
      fail("cannot store " + m.name);
    }
  }
  // The members' content is generated during this call. On failure the archive stays allocated, so
  // its message is copied before zip_discard destroys it.
  if (zip_close(archive) != 0) {
    std::string why = zip_strerror(archive);
    zip_discard(archive);
    fail("cannot write " + path + ": " + why);
  }
}

void writeZipOfSize(const std::string& path, std::uint64_t totalBytes, std::uint32_t seed) {
  constexpr std::uint64_t smallest = 200;
  if (totalBytes < smallest)
    fail("an archive of " + std::to_string(totalBytes) + " bytes leaves no room for headers");
  // The headers' length does not depend on the content's, so one trial gives it.
  std::uint64_t content = totalBytes - smallest;
  writeZip(path, {{"result.bin", content, seed}});
  const std::uint64_t written = std::filesystem::file_size(path);
  if (written != totalBytes) {
    // If the headers took 120 bytes, a request for 900 would first write 700 + 120 = 820, then use
    // 700 + 900 - 820 = 780 bytes of content.
    content = content + totalBytes - written;
    writeZip(path, {{"result.bin", content, seed}});
  }
  // Catches a header length that did change between the two passes.
  if (std::filesystem::file_size(path) != totalBytes)
    fail("could not reach " + std::to_string(totalBytes) + " bytes");
}

void writeZipWithEntries(const std::string& path, std::size_t count) {
  std::vector<zipMember> members;
  members.reserve(count);
  char name[32];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(name, sizeof name, "f%06zu.txt", i);
    // Seeds start at 1 and differ per member, so no two members share a stream.
    members.push_back({name, 16, static_cast<std::uint32_t>(i + 1)});
  }
  writeZip(path, members);
}

zipLayout describeZip(const std::string& path) {
  return layoutOf(readWholeFile(path));
}

void damageZip(const std::string& path, zipDamage damage) {
  std::string b = readWholeFile(path);
  // Taken before any edit, since several kinds of damage would stop layoutOf from finding its way.
  const zipLayout l = layoutOf(b);
  switch (damage) {
    case zipDamage::truncatedByOneByte:
      b.pop_back();
      break;
    case zipDamage::truncatedDirectory:
      // With the directory at 800 and 60 bytes long, 830 bytes remain; the end record goes too.
      b.resize(l.directoryOffset + l.directorySize / 2);
      break;
    case zipDamage::directorySignature:
      b.replace(l.directoryOffset, 4, "XXXX");
      break;
    case zipDamage::directoryOffset:
      // The field to change is the one layoutOf takes the offset from: the ZIP64 record's if there
      // is one, else the classic record's.
      if (l.zip64) {
        const std::uint64_t record = little(b, l.endRecordOffset - 20 + 8, 8);
        putLittle(b, record + 48, l.directoryOffset + 1, 8);
      } else {
        putLittle(b, l.endRecordOffset + 16, l.directoryOffset + 1, 4);
      }
      break;
    case zipDamage::entryNameLength:
      // Byte 28 of a directory entry holds the length of its name.
      putLittle(b, l.directoryOffset + 28, 0xFFFF, 2);
      break;
    case zipDamage::junkAppended:
      b.append(100, 'j');
      break;
  }
  writeWholeFile(path, b);
}

// Binary mode keeps the bytes as they are on Windows too. An empty file gives an empty string.
std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    fail("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool zipDirectoryReadable(const std::string& path) {
  return checkZipDirectory(path) == zipVerdict::readable;
}

}  // namespace campus::testing
