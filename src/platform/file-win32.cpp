#include "platform/file-win32.h"

#include <winternl.h>

#include <fcntl.h>
#include <io.h>

#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/api-path-win32.h"
#include "platform/handle-win32.h"
#include "platform/owner-win32.h"
#include "platform/system-error-win32.h"
#include "platform/utf16-win32.h"

namespace campus::platform {

namespace {

// The native form of a path ("\??\C:\dir\name"), which the native calls take; empty where
// the path has no such form.
std::wstring nativePath(const std::string& path) {
  std::wstring wide = toWide(path);
  DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (size == 0)
    return {};
  std::wstring full(size, L'\0');
  DWORD n = GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
  if (n == 0 || n >= size)
    return {};
  full.resize(n);
  std::wstring api = apiPath(toUtf8(full));
  if (!api.starts_with(L"\\\\?\\"))
    return {};
  return L"\\??\\" + api.substr(4);
}

// NtSetInformationFile and RtlNtStatusToDosError, looked up in ntdll (always loaded) so that
// the exe imports nothing from it.
using setInformationFile = LONG(NTAPI*)(HANDLE, IO_STATUS_BLOCK*, void*, ULONG,
                                        FILE_INFORMATION_CLASS);
using statusToError = ULONG(NTAPI*)(LONG);

template <typename F>
F fromNtdll(const char* name) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  FARPROC found = ntdll != nullptr ? GetProcAddress(ntdll, name) : nullptr;
  return reinterpret_cast<F>(reinterpret_cast<void*>(found));
}

// Gives the file open as h the further name newPath, refusing an existing one: the file
// itself, whatever its own name leads to by now.
sysOutcome linkHandle(HANDLE h, const std::string& newPath) {
  static const auto setInformation = fromNtdll<setInformationFile>("NtSetInformationFile");
  static const auto toError = fromNtdll<statusToError>("RtlNtStatusToDosError");
  const std::wstring target = nativePath(newPath);
  if (setInformation == nullptr || toError == nullptr || target.empty())
    return errorOf(ERROR_NOT_SUPPORTED);
  const auto nameBytes = static_cast<ULONG>(target.size() * sizeof(wchar_t));
  std::vector<unsigned char> buffer(offsetof(FILE_LINK_INFORMATION, FileName) + nameBytes);
  auto* info = reinterpret_cast<FILE_LINK_INFORMATION*>(buffer.data());
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = nameBytes;
  std::memcpy(info->FileName, target.data(), nameBytes);
  IO_STATUS_BLOCK status{};
  const LONG result = setInformation(h, &status, info, static_cast<ULONG>(buffer.size()),
                                     static_cast<FILE_INFORMATION_CLASS>(FileLinkInformation));
  if (result < 0)
    return errorOf(toError(result));
  return {};
}

}  // namespace

sysOutcome win32File::write(std::span<const char> bytes) {
  if (handle_ == INVALID_HANDLE_VALUE)
    return errorOf(ERROR_INVALID_HANDLE);
  return writeAll(handle_, bytes.data(), bytes.size());
}

sysOutcome win32File::reserve(std::int64_t size) {
  if (handle_ == INVALID_HANDLE_VALUE)
    return errorOf(ERROR_INVALID_HANDLE);
  if (size <= 0)
    return {};
  // Space allocated beyond the end of the file; the length stays as it is.
  FILE_ALLOCATION_INFO info{};
  info.AllocationSize.QuadPart = size;
  if (!SetFileInformationByHandle(handle_, FileAllocationInfo, &info, sizeof info)) {
    systemError e = lastError();
    if (e.kind == errorKind::noSpace)
      return e;
  }
  return {};  // unsupported by the file system, or refused for another reason: only a hint
}

sysOutcome win32File::flush() {
  if (handle_ == INVALID_HANDLE_VALUE)
    return errorOf(ERROR_INVALID_HANDLE);
  if (!FlushFileBuffers(handle_))
    return lastError();
  return {};
}

bool win32File::hardLinksOffered() {
  DWORD flags = 0;
  wchar_t system[MAX_PATH + 1] = {};
  if (handle_ == INVALID_HANDLE_VALUE ||
      !GetVolumeInformationByHandleW(handle_, nullptr, 0, nullptr, nullptr, &flags, system,
                                     MAX_PATH + 1))
    return true;
  const std::wstring_view name(system);
  if (name == L"FAT" || name == L"FAT32" || name == L"exFAT")
    return false;
  if ((flags & FILE_SUPPORTS_HARD_LINKS) != 0)
    return true;
  FILE_REMOTE_PROTOCOL_INFO remote{};
  return !GetFileInformationByHandleEx(handle_, FileRemoteProtocolInfo, &remote, sizeof remote);
}

sysOutcome win32File::flushFolder() {
  const std::size_t cut = path_.find_last_of("\\/");
  if (cut == std::string::npos)
    return {};
  const handleOwner folder(CreateFileW(apiPath(path_.substr(0, cut + 1)).c_str(), GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                       nullptr));
  if (!folder.valid())
    return {};  // a folder that may not be opened for writing offers no flush to this user
  if (FlushFileBuffers(folder.value))
    return {};
  const DWORD code = GetLastError();
  if (code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED ||
      code == ERROR_ACCESS_DENIED || code == ERROR_INVALID_PARAMETER)
    return {};
  return errorOf(code);
}

sysResult<std::size_t> win32File::readAt(std::int64_t offset, std::span<char> into) {
  if (handle_ == INVALID_HANDLE_VALUE)
    return errorOf(ERROR_INVALID_HANDLE);
  // A read at an offset moves the position of a handle opened for synchronous use; the
  // writes go on where they were.
  LARGE_INTEGER zero{};
  LARGE_INTEGER position{};
  if (!SetFilePointerEx(handle_, zero, &position, FILE_CURRENT))
    return lastError();
  constexpr std::size_t maximumPiece = 1u << 30;  // ReadFile counts in 32 bits
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  DWORD got = 0;
  const DWORD piece = static_cast<DWORD>(into.size() < maximumPiece ? into.size() : maximumPiece);
  const bool read = ReadFile(handle_, into.data(), piece, &got, &at) != 0;
  const DWORD code = read ? ERROR_SUCCESS : GetLastError();
  if (!SetFilePointerEx(handle_, position, nullptr, FILE_BEGIN))
    return lastError();
  if (!read && code != ERROR_HANDLE_EOF)
    return errorOf(code);
  return static_cast<std::size_t>(got);
}

sysResult<std::int64_t> win32File::size() {
  if (handle_ == INVALID_HANDLE_VALUE)
    return errorOf(ERROR_INVALID_HANDLE);
  LARGE_INTEGER length{};
  if (!GetFileSizeEx(handle_, &length))
    return lastError();
  return static_cast<std::int64_t>(length.QuadPart);
}

sysResult<std::FILE*> win32File::readBack() {
  if (handle_ == INVALID_HANDLE_VALUE)
    return errorOf(ERROR_INVALID_HANDLE);
  // The name cannot be opened again: the handle's delete-on-close admits no opener that
  // does not share deletion, and the C runtime's never does. A copy of the handle can.
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle_, GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS))
    return lastError();
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(copy), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(copy);
    return errorOf(ERROR_TOO_MANY_OPEN_FILES);
  }
  std::FILE* stream = _fdopen(fd, "rb");
  if (stream == nullptr) {
    _close(fd);
    return errorOf(ERROR_TOO_MANY_OPEN_FILES);
  }
  std::rewind(stream);
  return stream;
}

sysOutcome win32File::linkAs(const std::string& newPath) {
  if (handle_ == INVALID_HANDLE_VALUE)
    return errorOf(ERROR_INVALID_HANDLE);
  // Every name of a file shares its attributes: the new name must not come out hidden.
  if (sysOutcome shown = setAttributes(FILE_ATTRIBUTE_NORMAL); !shown)
    return shown;
  sysOutcome linked = linkHandle(handle_, newPath);
  if (!linked) {
    (void)setAttributes(FILE_ATTRIBUTE_HIDDEN);
    return linked;
  }
  // Owner-only while it was being written; saved, it is the user's like the rest of the profile.
  // Where the system refuses (a share that keeps its own ACLs), it stays the user's alone.
  (void)grantAsProfile(handle_);
  return linked;
}

sysOutcome win32File::removeName() {
  if (handle_ == INVALID_HANDLE_VALUE)
    return errorOf(ERROR_INVALID_HANDLE);
  FILE_DISPOSITION_INFO info{};
  info.DeleteFile = TRUE;
  if (!SetFileInformationByHandle(handle_, FileDispositionInfo, &info, sizeof info))
    return lastError();
  return {};
}

sysOutcome win32File::truncate() {
  if (handle_ == INVALID_HANDLE_VALUE)
    return errorOf(ERROR_INVALID_HANDLE);
  FILE_END_OF_FILE_INFO info{};
  info.EndOfFile.QuadPart = 0;
  if (!SetFileInformationByHandle(handle_, FileEndOfFileInfo, &info, sizeof info))
    return lastError();
  return {};
}

sysOutcome win32File::close() {
  if (handle_ == INVALID_HANDLE_VALUE)
    return {};
  HANDLE h = handle_;
  handle_ = INVALID_HANDLE_VALUE;
  if (!CloseHandle(h))
    return lastError();
  return {};
}

sysOutcome win32File::setAttributes(DWORD attributes) {
  FILE_BASIC_INFO info{};
  if (!GetFileInformationByHandleEx(handle_, FileBasicInfo, &info, sizeof info))
    return lastError();
  info.FileAttributes = attributes;
  if (!SetFileInformationByHandle(handle_, FileBasicInfo, &info, sizeof info))
    return lastError();
  return {};
}

sysResult<pathState> statNoFollow(const std::string& path) {
  // GetFileAttributesW reports a reparse point (a link, a junction) itself, never its target.
  DWORD attributes = GetFileAttributesW(apiPath(path).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES)
    return pathState::present;
  DWORD code = GetLastError();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
    return pathState::absent;
  return errorOf(code);
}

std::FILE* openForReading(const std::string& path) {
  return _wfopen(apiPath(path).c_str(), L"rb");
}

sysOutcome removeFile(const std::string& path) {
  if (!DeleteFileW(apiPath(path).c_str()))
    return lastError();
  return std::nullopt;
}

sysOutcome hardLink(const std::string& existing, const std::string& newPath) {
  // CreateHardLinkW refuses an existing newPath of any kind.
  if (!CreateHardLinkW(apiPath(newPath).c_str(), apiPath(existing).c_str(), nullptr))
    return lastError();
  return std::nullopt;
}

}  // namespace campus::platform
