#pragma once
// The commit check of a downloaded archive: its end record and central directory.

#include <cstdio>
#include <string>

namespace campus {

enum class zipVerdict {
  readable,    // the end record (its ZIP64 form included) and the directory parse
  damaged,     // the bytes were read, and they are no such archive
  unreadable,  // the file could not be opened or read: a fault of the disk, not of the archive
};

// Judges the stdio stream (read from where it stands) as a ZIP archive: the end-of-central-
// directory record is found and the central directory it points to parses. The members'
// local headers, data and checksums are not read. Takes the stream and closes it.
zipVerdict checkZipDirectory(std::FILE* stream);

// The same for the file at path.
zipVerdict checkZipDirectory(const std::string& path);

// Whether the file at path is judged readable.
bool zipDirectoryReadable(const std::string& path);

}  // namespace campus
