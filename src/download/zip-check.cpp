#include "download/zip-check.h"

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <span>

#include "download/problems.h"

namespace campus {

namespace {

constexpr zip_int64_t wholeFile = -1;  // a length of -1 reads to the end of the stream

// Whether libzip's error means that the bytes could not be had, rather than that they are
// no archive.
bool readFault(int code) {
  return code == ZIP_ER_READ || code == ZIP_ER_SEEK || code == ZIP_ER_OPEN ||
         code == ZIP_ER_MEMORY || code == ZIP_ER_TELL;
}

// Opens the archive from source and judges it. ZIP_CHECKCONS is left out on purpose: it reads
// the local header of every member as well, one scattered read each (70,000 on a large
// result), which the check of the directory does not need. Frees the source either way.
zipVerdict judge(zip_source_t* source) {
  zip_error_t error;
  zip_error_init(&error);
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

// A libzip source that reads an open platform file by offset, its length taken when opened.
struct fileSource {
  platform::file& file;
  zip_int64_t length = 0;
  zip_int64_t at = 0;
  zip_error_t error{};
  platform::errorKind fault = platform::errorKind::other;

  zip_int64_t failed(int zipCode, const platform::systemError& e) {
    fault = e.kind;
    zip_error_set(&error, zipCode, e.code);
    return -1;
  }

  zip_int64_t open() {
    platform::sysResult<std::int64_t> size = file.size();
    if (!size)
      return failed(ZIP_ER_OPEN, size.error());
    length = size.value();
    at = 0;
    return 0;
  }

  zip_int64_t read(void* data, zip_uint64_t wanted) {
    const auto left = static_cast<zip_uint64_t>(std::max<zip_int64_t>(0, length - at));
    const auto count = static_cast<std::size_t>(std::min(wanted, left));
    platform::sysResult<std::size_t> got =
        file.readAt(at, std::span(static_cast<char*>(data), count));
    if (!got)
      return failed(ZIP_ER_READ, got.error());
    at += static_cast<zip_int64_t>(got.value());
    return static_cast<zip_int64_t>(got.value());
  }

  zip_int64_t stat(void* data) const {
    auto* st = static_cast<zip_stat_t*>(data);
    zip_stat_init(st);
    st->size = static_cast<zip_uint64_t>(length);
    st->valid |= ZIP_STAT_SIZE;
    return sizeof(zip_stat_t);
  }

  zip_int64_t seek(void* data, zip_uint64_t size) {
    const zip_int64_t to = zip_source_seek_compute_offset(
        static_cast<zip_uint64_t>(at), static_cast<zip_uint64_t>(length), data, size, &error);
    if (to < 0)
      return -1;
    at = to;
    return 0;
  }

  static zip_int64_t call(void* state, void* data, zip_uint64_t size, zip_source_cmd_t command) {
    auto& self = *static_cast<fileSource*>(state);
    switch (command) {
      case ZIP_SOURCE_OPEN:
        return self.open();
      case ZIP_SOURCE_READ:
        return self.read(data, size);
      case ZIP_SOURCE_STAT:
        return self.stat(data);
      case ZIP_SOURCE_SEEK:
        return self.seek(data, size);
      case ZIP_SOURCE_TELL:
        return self.at;
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&self.error, data, size);
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
            ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
      default:
        zip_error_set(&self.error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

// Judges the stdio stream from where it stands; takes the stream and closes it.
zipVerdict checkStream(std::FILE* stream) {
  if (stream == nullptr)
    return zipVerdict::unreadable;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_filep_create(stream, 0, wholeFile, &error);
  zip_error_fini(&error);
  if (source == nullptr) {
    std::fclose(stream);
    return zipVerdict::unreadable;
  }
  return judge(source);  // the source owns the stream
}

}  // namespace

zipJudgement checkZipDirectory(platform::file& f) {
  fileSource state{.file = f};
  zip_error_init(&state.error);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(&fileSource::call, &state, &error);
  zip_error_fini(&error);
  zipJudgement judged;
  if (source != nullptr)
    judged.verdict = judge(source);
  if (judged.verdict == zipVerdict::unreadable)
    judged.fault = state.fault;
  zip_error_fini(&state.error);
  return judged;
}

outcome checkFinished(platform::file& f) {
  if (!f.flush())
    return downloadProblems::flushFailed;
  const zipJudgement judged = checkZipDirectory(f);
  switch (judged.verdict) {
    case zipVerdict::readable:
      return {};
    case zipVerdict::damaged:
      return downloadProblems::badArchive;
    case zipVerdict::unreadable:
      return judged.fault == platform::errorKind::tooManyOpen ? downloadProblems::badArchive
                                                              : downloadProblems::flushFailed;
  }
  return downloadProblems::badArchive;  // not reached
}

zipVerdict checkZipDirectory(const std::string& path) {
  // Opened through the platform so that a UTF-8 path works on every system; libzip's own
  // opening by name would take the path in the ANSI code page on Windows.
  return checkStream(platform::openForReading(path));
}

}  // namespace campus
