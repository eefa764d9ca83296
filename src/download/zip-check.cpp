#include "download/zip-check.h"

#include <zip.h>

#include "platform/platform.h"

namespace campus {

namespace {

constexpr zip_int64_t wholeFile = -1;  // a length of -1 reads to the end of the stream

// Whether libzip's error means that the bytes could not be had, rather than that they are
// no archive.
bool readFault(int code) {
  return code == ZIP_ER_READ || code == ZIP_ER_SEEK || code == ZIP_ER_OPEN ||
         code == ZIP_ER_MEMORY || code == ZIP_ER_TELL;
}

}  // namespace

zipVerdict checkZipDirectory(std::FILE* stream) {
  if (stream == nullptr)
    return zipVerdict::unreadable;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_filep_create(stream, 0, wholeFile, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    std::fclose(stream);
    return zipVerdict::unreadable;
  }
  // The source now owns the stream. ZIP_CHECKCONS is left out on purpose: it reads the local
  // header of every member as well, one scattered read each (70,000 on a large result), which
  // the check of the directory does not need.
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  const int code = zip_error_code_zip(&error);
  zip_error_fini(&error);
  if (archive == nullptr) {
    zip_source_free(source);
    return readFault(code) ? zipVerdict::unreadable : zipVerdict::damaged;
  }
  // Nothing was changed, so nothing is written; a failure to close would not change the verdict.
  zip_discard(archive);
  return zipVerdict::readable;
}

zipVerdict checkZipDirectory(const std::string& path) {
  // Opened through the platform so that a UTF-8 path works on every system; libzip's own
  // opening by name would take the path in the ANSI code page on Windows.
  return checkZipDirectory(platform::openForReading(path));
}

bool zipDirectoryReadable(const std::string& path) {
  return checkZipDirectory(path) == zipVerdict::readable;
}

}  // namespace campus
