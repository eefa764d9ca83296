#pragma once
// Real ZIP archives for tests, written with libzip, and the damage a broken download or server
// can do to them.
//
//   campus::testing::writeZip(path, {{"a.txt", 1000}, {"data.bin", 5 << 20, 7}});
//   campus::testing::writeZipOfSize(path, 900);          // one member, about 900 bytes in all
//   campus::testing::writeZipWithEntries(path, 70'000);  // more than 65,535: a ZIP64 end record
//   campus::testing::damageZip(path, campus::testing::zipDamage::directorySignature);
//
// Members are stored uncompressed and their content is a pseudo-random stream made from a seed
// (the same seed gives the same bytes however they are read), so an archive's length is the
// sum of its members' sizes plus about 100 bytes per member and large archives are streamed to
// the file without being held in memory. Every function throws std::runtime_error on failure.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace campus::testing {

struct zipMember {
  std::string name;
  std::uint64_t size = 0;  // bytes of content
  std::uint32_t seed = 1;  // content: pseudoRandomBytes(seed, 0, size)
};

// n bytes of the stream of seed, starting at byte offset of that stream.
std::string pseudoRandomBytes(std::uint32_t seed, std::uint64_t offset, std::size_t n);

// Writes (or replaces) an archive at path holding the members in order.
void writeZip(const std::string& path, const std::vector<zipMember>& members);

// An archive of exactly totalBytes bytes: one member "result.bin" whose content fills the rest.
// totalBytes must leave room for the headers (at least 200).
void writeZipOfSize(const std::string& path, std::uint64_t totalBytes, std::uint32_t seed = 1);

// An archive of count small members ("f000000.txt" ...). From 65,536 members on libzip writes
// the ZIP64 end record and locator, as it must.
void writeZipWithEntries(const std::string& path, std::size_t count);

// Where the parts of an archive lie, read from its end record (and the ZIP64 record it points
// to when the classic one is saturated).
struct zipLayout {
  std::uint64_t directoryOffset = 0;
  std::uint64_t directorySize = 0;
  std::uint64_t entries = 0;
  std::uint64_t endRecordOffset = 0;  // the classic end-of-central-directory record
  bool zip64 = false;                 // a ZIP64 end record is present and in use
};
zipLayout describeZip(const std::string& path);

enum class zipDamage {
  truncatedByOneByte,  // the last byte of the end record is cut off
  truncatedDirectory,  // the file ends in the middle of the central directory
  directorySignature,  // the first central directory entry's signature is overwritten
  directoryOffset,     // the end record points one byte past the real directory
  entryNameLength,     // the first directory entry claims a name longer than the directory
  junkAppended,        // 100 bytes after the end record (a file some tools still accept)
};
void damageZip(const std::string& path, zipDamage damage);

// Whether the tool's directory check judges the file at path readable.
bool zipDirectoryReadable(const std::string& path);

// The whole content of a file.
std::string readWholeFile(const std::string& path);

}  // namespace campus::testing
