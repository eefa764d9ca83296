#pragma once
// The commit check of a downloaded archive: its end record and central directory.

#include <string>

#include "common/result.h"
#include "platform/file.h"

namespace campus {

enum class zipVerdict {
  readable,    // the end record (its ZIP64 form included) and the directory parse
  damaged,     // the bytes were read, and they are no such archive
  unreadable,  // the file could not be opened or read: a fault of the disk, not of the archive
};

struct zipJudgement {
  zipVerdict verdict = zipVerdict::unreadable;
  // What kept an unreadable file from being read, where the system said.
  platform::errorKind fault = platform::errorKind::other;
};

// Judges the open file as a ZIP archive, reading it through itself from its start: the end-of-
// central-directory record is found and the central directory it points to parses. The members'
// local headers, data and checksums are not read. Takes no further descriptor or handle, so it
// works when the process has none left, and leaves the file's write position alone.
zipJudgement checkZipDirectory(platform::file& f);

// The commit check of a finished download's open file: its flush to stable storage, then its
// directory. Fails with the text of the step that failed: the flush's, or the check's when the
// file is no archive or the system had no descriptor left to read it. A file whose bytes cannot
// be read back for another reason is a fault of the disk, not of the archive.
outcome checkFinished(platform::file& f);

// The same for the file at path.
zipVerdict checkZipDirectory(const std::string& path);

}  // namespace campus
