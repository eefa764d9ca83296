#include "download/zip-check.h"

#include <zip.h>

#include <cstdio>

#include "platform/platform.h"

namespace campus {

namespace {
constexpr zip_int64_t wholeFile = -1;  // a length of -1 reads to the end of the stream
}  // namespace

bool zipDirectoryReadable(const std::string& path) {
  // Opened through the platform so that a UTF-8 path works on every system; libzip's own
  // opening by name would take the path in the ANSI code page on Windows.
  std::FILE* fp = platform::openForReading(path);
  if (fp == nullptr)
    return false;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_filep_create(fp, 0, wholeFile, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    std::fclose(fp);
    return false;
  }
  // The source now owns the stream. ZIP_CHECKCONS is left out on purpose: it reads the local
  // header of every member as well, one scattered read each (70,000 on a large result), which
  // the check of the directory does not need.
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (archive == nullptr) {
    zip_source_free(source);
    return false;
  }
  // Nothing was changed, so nothing is written; a failure to close would not change the verdict.
  zip_discard(archive);
  return true;
}

}  // namespace campus
