// Another program of the same user, run while the tool downloads into a folder: it tries to put
// a file of its own in place of the download's temporary file (a rename that replaces), then to
// delete that file. Prints one line per try, "<try> <error code>" (0 when it succeeded), and
// exits 0 when both failed as the system fails them for a file open without delete sharing (the
// replace with access denied, since a file in use is never replaced; the deletion with a sharing
// violation), 1 otherwise, 2 when there was nothing to try.
//
//   campus_temporary_file_probe <download folder>

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

// The one temporary file in the folder (hidden, named "*.part"); empty when none or several.
std::wstring temporaryIn(const std::wstring& folder) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder + L"\\*.part").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE)
    return {};
  std::wstring name = folder + L"\\" + found.cFileName;
  const bool more = FindNextFileW(search, &found) != 0;
  FindClose(search);
  return more ? std::wstring() : name;
}

DWORD outcome(BOOL succeeded) {
  return succeeded ? 0 : GetLastError();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::printf("usage: campus_temporary_file_probe <folder>\n");
    return 2;
  }
  const std::wstring folder = argv[1];
  const std::wstring temporary = temporaryIn(folder);
  if (temporary.empty()) {
    std::printf("no single temporary file in the folder\n");
    return 2;
  }
  const std::wstring mine = folder + L"\\probe-replacement";
  HANDLE h = CreateFileW(mine.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::printf("cannot make the replacement: %lu\n", GetLastError());
    return 2;
  }
  DWORD written = 0;
  WriteFile(h, "not the archive", 15, &written, nullptr);
  CloseHandle(h);

  const DWORD moved =
      outcome(MoveFileExW(mine.c_str(), temporary.c_str(), MOVEFILE_REPLACE_EXISTING));
  const DWORD deleted = outcome(DeleteFileW(temporary.c_str()));
  DeleteFileW(mine.c_str());
  std::printf("replace %lu\ndelete %lu\n", moved, deleted);
  return moved == ERROR_ACCESS_DENIED && deleted == ERROR_SHARING_VIOLATION ? 0 : 1;
}
