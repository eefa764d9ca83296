#pragma once
// The commit check of a downloaded archive: its end record and central directory.

#include <string>

namespace campus {

// Whether the file at path opens as a ZIP archive: the end-of-central-directory record (its
// ZIP64 form included) is found and the central directory it points to parses. The members'
// local headers, data and checksums are not read.
bool zipDirectoryReadable(const std::string& path);

}  // namespace campus
