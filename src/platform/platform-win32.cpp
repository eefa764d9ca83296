// The platform layer for Windows. Text is UTF-8 inside the tool; it becomes UTF-16 only at the
// system calls, and every name or message that comes back is turned into UTF-8 at once.

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>
#include <shellapi.h>
#include <winternl.h>

#include <fcntl.h>
#include <io.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/api-path-win32.h"
#include "platform/clean-path.h"
#include "platform/platform.h"
#include "platform/utf16-win32.h"

namespace campus::platform {

std::wstring toWide(std::string_view text) {
  if (text.empty())
    return {};
  int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0)
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string toUtf8(std::wstring_view text) {
  if (text.empty())
    return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0)
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
  return out;
}

namespace {

// The user's disk quota is used up; mingw-w64's headers lack the name.
constexpr DWORD diskQuotaExceeded = 1295;

errorKind kindOf(DWORD code) {
  switch (code) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case diskQuotaExceeded:
    case ERROR_FILE_TOO_LARGE:
      return errorKind::noSpace;
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NO_SYSTEM_RESOURCES:
      return errorKind::tooManyOpen;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return errorKind::denied;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return errorKind::missing;
    default:
      return errorKind::other;
  }
}

systemError errorOf(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) {
    std::wstring_view view(buffer, length);
    while (!view.empty() && (view.back() == L'\r' || view.back() == L'\n' || view.back() == L' '))
      view.remove_suffix(1);
    text = toUtf8(view);
  }
  if (buffer != nullptr)
    LocalFree(buffer);
  if (text.empty())
    text = "system error " + std::to_string(code);
  return systemError{static_cast<int>(code), std::move(text), kindOf(code)};
}

systemError lastError() {
  return errorOf(GetLastError());
}

// Closes a kernel handle on every way out.
struct handleOwner {
  HANDLE value = nullptr;
  handleOwner() = default;
  explicit handleOwner(HANDLE h) : value(h) {}
  handleOwner(const handleOwner&) = delete;
  handleOwner& operator=(const handleOwner&) = delete;
  ~handleOwner() { reset(); }
  void reset() {
    if (value != nullptr && value != INVALID_HANDLE_VALUE)
      CloseHandle(value);
    value = nullptr;
  }
  bool valid() const { return value != nullptr && value != INVALID_HANDLE_VALUE; }
};

// Writes every byte to h, going on after partial writes.
sysOutcome writeAll(HANDLE h, const char* data, std::size_t size) {
  constexpr std::size_t maximumPiece = 1u << 30;  // WriteFile counts in 32 bits
  while (size > 0) {
    DWORD piece = static_cast<DWORD>(size < maximumPiece ? size : maximumPiece);
    DWORD written = 0;
    if (!WriteFile(h, data, piece, &written, nullptr))
      return lastError();
    if (written == 0)
      return errorOf(ERROR_WRITE_FAULT);  // a write that makes no progress would spin for ever
    data += written;
    size -= written;
  }
  return std::nullopt;
}

// The process token's TOKEN_USER or TOKEN_OWNER record (which holds the SID it points to).
sysResult<std::vector<unsigned char>> tokenRecord(TOKEN_INFORMATION_CLASS which) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw))
    return {std::nullopt, lastError()};
  handleOwner token(raw);
  DWORD size = 0;
  GetTokenInformation(token.value, which, nullptr, 0, &size);
  if (size == 0)
    return {std::nullopt, lastError()};
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token.value, which, buffer.data(), size, &size))
    return {std::nullopt, lastError()};
  return {std::move(buffer), {}};
}

// Whether the open file's owner is this process's user, or the owner its new files get (the
// Administrators group in an elevated process).
bool ownedByThisUser(HANDLE h) {
  static const auto user = tokenRecord(TokenUser);
  static const auto owner = tokenRecord(TokenOwner);
  PSID fileOwner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &fileOwner, nullptr, nullptr,
                      nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  bool same = false;
  if (fileOwner != nullptr && user)
    same = EqualSid(fileOwner, reinterpret_cast<const TOKEN_USER*>(user.value->data())->User.Sid);
  if (fileOwner != nullptr && owner && !same)
    same = EqualSid(fileOwner, reinterpret_cast<const TOKEN_OWNER*>(owner.value->data())->Owner);
  LocalFree(descriptor);
  return same;
}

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

// A security descriptor whose protected DACL grants the current user, and nobody else, full
// control; with inherit set, files and folders made inside inherit the same single entry. This
// is the Windows form of mode 0700 / 0600: without it a new folder takes its parent's ACL.
class ownerOnly {
 public:
  static const ownerOnly& forFolders() {
    static const ownerOnly value(true);
    return value;
  }
  static const ownerOnly& forFiles() {
    static const ownerOnly value(false);
    return value;
  }
  ~ownerOnly() {
    if (descriptor_ != nullptr)
      LocalFree(descriptor_);
  }
  ownerOnly(const ownerOnly&) = delete;
  ownerOnly& operator=(const ownerOnly&) = delete;

  // Attributes for CreateFileW / CreateDirectoryW, or the error that kept them from being made.
  sysResult<SECURITY_ATTRIBUTES> attributes() const {
    if (descriptor_ == nullptr)
      return {std::nullopt, error_};
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = descriptor_;
    sa.bInheritHandle = FALSE;
    return {sa, {}};
  }

 private:
  explicit ownerOnly(bool inherit) {
    auto sid = userSid();
    if (!sid) {
      error_ = sid.error;
      return;
    }
    std::wstring sddl =
        L"D:P(A;" + std::wstring(inherit ? L"OICI" : L"") + L";FA;;;" + *sid.value + L")";
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor_, nullptr)) {
      descriptor_ = nullptr;
      error_ = lastError();
    }
  }

  static sysResult<std::wstring> userSid() {
    auto buffer = tokenRecord(TokenUser);
    if (!buffer)
      return {std::nullopt, buffer.error};
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.value->data());
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(user->User.Sid, &text))
      return {std::nullopt, lastError()};
    std::wstring out(text);
    LocalFree(text);
    return {std::move(out), {}};
  }

  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  systemError error_;
};

class win32File final : public file {
 public:
  win32File(HANDLE h, std::string path) : handle_(h), path_(std::move(path)) {}
  ~win32File() override { (void)close(); }
  win32File(const win32File&) = delete;
  win32File& operator=(const win32File&) = delete;

  sysOutcome write(std::span<const char> bytes) override {
    if (handle_ == INVALID_HANDLE_VALUE)
      return errorOf(ERROR_INVALID_HANDLE);
    return writeAll(handle_, bytes.data(), bytes.size());
  }

  sysOutcome reserve(std::int64_t size) override {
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

  // Windows has no call that starts writeback of a range without waiting for it.
  void startWriteback(std::int64_t, std::int64_t) override {}

  sysOutcome flush() override {
    if (handle_ == INVALID_HANDLE_VALUE)
      return errorOf(ERROR_INVALID_HANDLE);
    if (!FlushFileBuffers(handle_))
      return lastError();
    return {};
  }

  sysResult<std::size_t> readAt(std::int64_t offset, std::span<char> into) override {
    if (handle_ == INVALID_HANDLE_VALUE)
      return {std::nullopt, errorOf(ERROR_INVALID_HANDLE)};
    // A read at an offset moves the position of a handle opened for synchronous use; the
    // writes go on where they were.
    LARGE_INTEGER zero{};
    LARGE_INTEGER position{};
    if (!SetFilePointerEx(handle_, zero, &position, FILE_CURRENT))
      return {std::nullopt, lastError()};
    constexpr std::size_t maximumPiece = 1u << 30;  // ReadFile counts in 32 bits
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    DWORD got = 0;
    const DWORD piece = static_cast<DWORD>(into.size() < maximumPiece ? into.size() : maximumPiece);
    const bool read = ReadFile(handle_, into.data(), piece, &got, &at) != 0;
    const DWORD code = read ? ERROR_SUCCESS : GetLastError();
    if (!SetFilePointerEx(handle_, position, nullptr, FILE_BEGIN))
      return {std::nullopt, lastError()};
    if (!read && code != ERROR_HANDLE_EOF)
      return {std::nullopt, errorOf(code)};
    return {static_cast<std::size_t>(got), {}};
  }

  sysResult<std::int64_t> size() override {
    if (handle_ == INVALID_HANDLE_VALUE)
      return {std::nullopt, errorOf(ERROR_INVALID_HANDLE)};
    LARGE_INTEGER length{};
    if (!GetFileSizeEx(handle_, &length))
      return {std::nullopt, lastError()};
    return {static_cast<std::int64_t>(length.QuadPart), {}};
  }

  sysResult<std::FILE*> readBack() override {
    if (handle_ == INVALID_HANDLE_VALUE)
      return {std::nullopt, errorOf(ERROR_INVALID_HANDLE)};
    // The name cannot be opened again: the handle's delete-on-close admits no opener that
    // does not share deletion, and the C runtime's never does. A copy of the handle can.
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handle_, GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
      return {std::nullopt, lastError()};
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(copy), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
      CloseHandle(copy);
      return {std::nullopt, errorOf(ERROR_TOO_MANY_OPEN_FILES)};
    }
    std::FILE* stream = _fdopen(fd, "rb");
    if (stream == nullptr) {
      _close(fd);
      return {std::nullopt, errorOf(ERROR_TOO_MANY_OPEN_FILES)};
    }
    std::rewind(stream);
    return {stream, {}};
  }

  sysOutcome linkAs(const std::string& newPath) override {
    if (handle_ == INVALID_HANDLE_VALUE)
      return errorOf(ERROR_INVALID_HANDLE);
    // Every name of a file shares its attributes: the new name must not come out hidden.
    if (sysOutcome shown = setAttributes(FILE_ATTRIBUTE_NORMAL); !shown)
      return shown;
    sysOutcome linked = linkHandle(handle_, newPath);
    if (!linked)
      (void)setAttributes(FILE_ATTRIBUTE_HIDDEN);
    return linked;
  }

  sysOutcome removeName() override {
    if (handle_ == INVALID_HANDLE_VALUE)
      return errorOf(ERROR_INVALID_HANDLE);
    FILE_DISPOSITION_INFO info{};
    info.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(handle_, FileDispositionInfo, &info, sizeof info))
      return lastError();
    return {};
  }

  sysOutcome truncate() override {
    if (handle_ == INVALID_HANDLE_VALUE)
      return errorOf(ERROR_INVALID_HANDLE);
    FILE_END_OF_FILE_INFO info{};
    info.EndOfFile.QuadPart = 0;
    if (!SetFileInformationByHandle(handle_, FileEndOfFileInfo, &info, sizeof info))
      return lastError();
    return {};
  }

  sysOutcome close() override {
    if (handle_ == INVALID_HANDLE_VALUE)
      return {};
    HANDLE h = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(h))
      return lastError();
    return {};
  }

  const std::string& path() const override { return path_; }

 private:
  sysOutcome setAttributes(DWORD attributes) {
    FILE_BASIC_INFO info{};
    if (!GetFileInformationByHandleEx(handle_, FileBasicInfo, &info, sizeof info))
      return lastError();
    info.FileAttributes = attributes;
    if (!SetFileInformationByHandle(handle_, FileBasicInfo, &info, sizeof info))
      return lastError();
    return {};
  }

  HANDLE handle_;
  std::string path_;
};

class win32Child final : public childProcess {
 public:
  explicit win32Child(HANDLE process) : process_(process) {}

  void wait(std::stop_token stop) override {
    if (!process_.valid())
      return;
    if (stop.stop_possible()) {
      handleOwner wake(CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (wake.valid()) {
        std::stop_callback onStop(stop, [h = wake.value] { SetEvent(h); });
        HANDLE both[2] = {process_.value, wake.value};
        if (WaitForMultipleObjects(2, both, FALSE, INFINITE) != WAIT_OBJECT_0)
          return;  // stopped (or cannot wait): the child goes on unwatched
        process_.reset();
        return;
      }
    }
    WaitForSingleObject(process_.value, INFINITE);
    process_.reset();
  }

 private:
  handleOwner process_;  // closing it neither waits for nor ends the child
};

bool isSeparator(char c) {
  return c == '\\' || c == '/';
}

bool isDriveLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Length of the volume at the start of path: "C:" for a drive, "\\host\share" for a share
// (also the device forms "\\.\X" and "\\?\X"), 0 for none. Either separator counts.
std::size_t volumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && isDriveLetter(path[0]))
    return 2;
  if (path.size() < 3 || !isSeparator(path[0]) || !isSeparator(path[1]) || isSeparator(path[2]))
    return 0;
  // Host, then one or more separators, then share; both must be there.
  std::size_t i = 2;
  while (i < path.size() && !isSeparator(path[i]))
    ++i;
  if (i == path.size())
    return 0;
  while (i < path.size() && isSeparator(path[i]))
    ++i;
  if (i == path.size())
    return 0;
  while (i < path.size() && !isSeparator(path[i]))
    ++i;
  return i;
}

// The volume in canonical form: backslashes only, one between host and share.
std::string cleanVolume(std::string_view volume) {
  if (volume.size() == 2 && volume[1] == ':')
    return std::string(volume);
  std::string out = "\\\\";
  std::size_t i = 2;
  while (i < volume.size() && !isSeparator(volume[i]))
    out.push_back(volume[i++]);
  out.push_back('\\');
  while (i < volume.size() && isSeparator(volume[i]))
    ++i;
  out.append(volume.substr(i));
  return out;
}

// The part after the volume, with either separator read and backslashes written.
std::string cleanRest(std::string_view path) {
  return detail::cleanElements(path, '\\', isSeparator);
}

std::string cleanPath(std::string_view path) {
  std::size_t volume = volumeLength(path);
  std::string out = volume > 0 ? cleanVolume(path.substr(0, volume)) : std::string();
  std::string rest = cleanRest(path.substr(volume));
  const bool share = volume > 2;
  if (rest.empty()) {
    // A share is a root: "\\host\share\"; a bare drive "C:" is that drive's current folder.
    if (share)
      return out + "\\";
    return volume > 0 ? out : ".";
  }
  return out + rest;
}

// CreateProcess parses its command line the way the C runtime does: quotes group, and
// backslashes are literal except before a quote.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line.push_back(L'"');
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"')
      line.append(backslashes * 2 + 1, L'\\');
    else
      line.append(backslashes, L'\\');
    backslashes = 0;
    line.push_back(c);
  }
  line.append(backslashes * 2, L'\\');
  line.push_back(L'"');
}

bool isRegularFile(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The program's full name: as given when it names a folder, else the first match in the
// folders of PATH, trying ".exe" when the name has no extension. The current folder is not
// searched, unlike CreateProcess's own search, so that a program planted there is never run.
std::optional<std::wstring> findProgram(const std::string& program) {
  std::wstring wide = toWide(program);
  if (program.find_first_of("\\/:") != std::string::npos)
    return wide;
  const bool hasExtension = program.find('.') != std::string::npos;
  auto path = environment("PATH");
  if (!path)
    return std::nullopt;
  std::string_view rest = *path;
  while (!rest.empty()) {
    std::size_t cut = rest.find(';');
    std::string_view folder = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (folder.size() >= 2 && folder.front() == '"' && folder.back() == '"')
      folder = folder.substr(1, folder.size() - 2);
    if (folder.empty())
      continue;
    std::wstring candidate = toWide(joinPath(folder, program));
    if (isRegularFile(candidate))
      return candidate;
    if (!hasExtension && isRegularFile(candidate + L".exe"))
      return candidate + L".exe";
  }
  return std::nullopt;
}

// The attribute list that limits what a child inherits to the given handles.
struct inheritList {
  std::vector<unsigned char> storage;
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
  ~inheritList() {
    if (list != nullptr)
      DeleteProcThreadAttributeList(list);
  }
  sysOutcome prepare(HANDLE* handles, std::size_t count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0)
      return lastError();
    storage.resize(size);
    auto* candidate = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(candidate, 1, 0, &size))
      return lastError();
    list = candidate;
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                   count * sizeof(HANDLE), nullptr, nullptr))
      return lastError();
    return std::nullopt;
  }
};

}  // namespace

std::wstring apiPath(std::string_view path) {
  std::wstring wide = toWide(path);
  const bool device = path.size() >= 4 && isSeparator(path[0]) && isSeparator(path[1]) &&
                      (path[2] == '?' || path[2] == '.') && isSeparator(path[3]);
  const bool drive = path.size() >= 3 && volumeLength(path) == 2 && isSeparator(path[2]);
  const bool share = !device && volumeLength(path) > 2;
  if (!drive && !share)
    return wide;
  // The system's own normalisation: a "\\?\" path is taken literally, so it must already be
  // what the system would have made of the path without the prefix.
  DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (size == 0)
    return wide;
  std::wstring full(size, L'\0');
  DWORD n = GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
  if (n == 0 || n >= size)
    return wide;
  full.resize(n);
  // A reserved device name ("C:\dir\NUL") comes back as "\\.\NUL"; it stays as it is.
  if (full.starts_with(L"\\\\.\\") || full.starts_with(L"\\\\?\\"))
    return full;
  if (full.starts_with(L"\\\\"))
    return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::vector<std::string> arguments(int, char**) {
  // The C runtime's argv is in the ANSI code page and loses every character outside it.
  std::vector<std::string> out;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr)
    return out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i)
    out.push_back(toUtf8(wide[i]));
  LocalFree(wide);
  return out;
}

std::optional<std::string> environment(const std::string& name) {
  std::wstring wideName = toWide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    // An empty value also returns 0; only the error tells it from an unset variable.
    SetLastError(ERROR_SUCCESS);
    DWORD n =
        GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND)
        return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return toUtf8(value);
    }
    value.resize(n);  // n counts the terminator when the buffer was too small
  }
}

std::optional<std::string> homeDirectory() {
  auto home = environment("USERPROFILE");
  if (!home || home->empty())
    return std::nullopt;
  return home;
}

char separator() {
  return '\\';
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty())
    return cleanPath(b);
  if (b.empty())
    return cleanPath(a);
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined.append(a);
  // "C:" joined with "x" is "C:x", relative to that drive's current folder, as the system reads it.
  if (!(a.size() == 2 && volumeLength(a) == 2))
    joined.push_back('\\');
  joined.append(b);
  return cleanPath(joined);
}

sysOutcome makeDirectories(const std::string& path) {
  std::wstring wide = apiPath(path);
  DWORD attributes = GetFileAttributesW(wide.c_str());
  // A link or junction to a folder reports the folder attribute and serves as that folder.
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
      return std::nullopt;
    return errorOf(ERROR_DIRECTORY);
  }

  // Make the parent first, skipping trailing separators and the last element; the volume
  // ("C:", "\\host\share") is never made.
  const std::size_t volume = volumeLength(path);
  std::size_t end = path.size();
  while (end > volume && isSeparator(path[end - 1]))
    --end;
  std::size_t cut = end;
  while (cut > volume && !isSeparator(path[cut - 1]))
    --cut;
  while (cut > volume && isSeparator(path[cut - 1]))
    --cut;
  if (cut > volume) {
    if (sysOutcome parent = makeDirectories(path.substr(0, cut)); !parent)
      return parent;
  }

  auto sa = ownerOnly::forFolders().attributes();
  if (!sa)
    return sa.error;
  if (!CreateDirectoryW(wide.c_str(), &*sa.value)) {
    DWORD code = GetLastError();
    // Someone else may have made it in the meantime; a folder there is all that counts.
    attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
      return std::nullopt;
    return errorOf(code);
  }
  return std::nullopt;
}

sysResult<pathState> statNoFollow(const std::string& path) {
  // GetFileAttributesW reports a reparse point (a link, a junction) itself, never its target.
  DWORD attributes = GetFileAttributesW(apiPath(path).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES)
    return {pathState::present, {}};
  DWORD code = GetLastError();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
    return {pathState::absent, {}};
  return {std::nullopt, errorOf(code)};
}

sysResult<std::unique_ptr<file>> createTemporary(const std::string& dir, const std::string& prefix,
                                                 const std::string& suffix) {
  auto sa = ownerOnly::forFiles().attributes();
  if (!sa)
    return {std::nullopt, sa.error};
  // With 2^32 names a clash is rare; this many in a row means something else is wrong.
  constexpr int maximumTries = 100;
  for (int attempt = 0; attempt < maximumTries; ++attempt) {
    std::uint32_t number = 0;
    randomBytes(std::span(reinterpret_cast<std::uint8_t*>(&number), sizeof number));
    std::string path = joinPath(dir, prefix + std::to_string(number) + suffix);
    // Shared for reading only: an opener that wants to delete the file (removeAbandoned of
    // another process) is refused while this handle is open. The system removes the name when
    // the last handle closes, also when the process is ended by force.
    HANDLE h = CreateFileW(apiPath(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                           FILE_SHARE_READ, &*sa.value, CREATE_NEW,
                           FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE)
      return {std::make_unique<win32File>(h, std::move(path)), {}};
    DWORD code = GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS)
      continue;
    return {std::nullopt, errorOf(code)};
  }
  return {std::nullopt, errorOf(ERROR_FILE_EXISTS)};
}

int removeAbandoned(const std::string& dir, const std::function<bool(std::string_view)>& ours) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(apiPath(joinPath(dir, "*")).c_str(), FindExInfoBasic, &found,
                                   FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE)
    return 0;
  int removed = 0;
  do {
    if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
      continue;
    const std::string name = toUtf8(found.cFileName);
    if (!ours(name))
      continue;
    // No sharing at all: refused while any handle is open on it, above all the writer's.
    handleOwner f(CreateFileW(apiPath(joinPath(dir, name)).c_str(), DELETE | READ_CONTROL, 0,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    // In a folder others may write to, another user's file is not this user's to remove.
    if (!f.valid() || !ownedByThisUser(f.value))
      continue;
    FILE_DISPOSITION_INFO gone{};
    gone.DeleteFile = TRUE;
    if (SetFileInformationByHandle(f.value, FileDispositionInfo, &gone, sizeof gone))
      ++removed;
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return removed;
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

sysResult<std::unique_ptr<childProcess>> startProcess(const std::string& program,
                                                      const std::vector<std::string>& args) {
  auto application = findProgram(program);
  if (!application)
    return {std::nullopt, errorOf(ERROR_FILE_NOT_FOUND)};

  std::wstring line;
  appendQuoted(line, toWide(program));
  for (const auto& arg : args) {
    line.push_back(L' ');
    appendQuoted(line, toWide(arg));
  }

  // One handle on the null device, read and write, serves as all three standard handles.
  SECURITY_ATTRIBUTES inheritable{};
  inheritable.nLength = sizeof inheritable;
  inheritable.bInheritHandle = TRUE;
  handleOwner null(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0,
                               nullptr));
  if (!null.valid())
    return {std::nullopt, lastError()};

  // Only that handle is inherited: the listener's socket and every other handle that a
  // library made inheritable stay in this process.
  inheritList inherit;
  if (sysOutcome prepared = inherit.prepare(&null.value, 1); !prepared)
    return {std::nullopt, *prepared.error};

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null.value;
  startup.StartupInfo.hStdOutput = null.value;
  startup.StartupInfo.hStdError = null.value;
  startup.lpAttributeList = inherit.list;

  PROCESS_INFORMATION info{};
  if (!CreateProcessW(application->c_str(), line.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                      &startup.StartupInfo, &info))
    return {std::nullopt, lastError()};
  CloseHandle(info.hThread);
  return {std::make_unique<win32Child>(info.hProcess), {}};
}

std::vector<std::string> browserOpener(const std::string& url) {
  std::string root = environment("SystemRoot").value_or("");
  // Without SystemRoot the program name would be relative and CreateProcessW would resolve it
  // against the current folder, where anyone who can write there could plant a rundll32.exe.
  if (root.empty()) {
    wchar_t windows[MAX_PATH];
    UINT n = GetSystemWindowsDirectoryW(windows, MAX_PATH);
    if (n > 0 && n < MAX_PATH)
      root = toUtf8(std::wstring_view(windows, n));
  }
  return {joinPath(joinPath(root, "System32"), "rundll32.exe"), "url.dll,FileProtocolHandler", url};
}

void randomBytes(std::span<std::uint8_t> out) {
  constexpr std::size_t maximumPiece = 1u << 30;  // the call counts in 32 bits
  std::size_t done = 0;
  while (done < out.size()) {
    std::size_t rest = out.size() - done;
    ULONG piece = static_cast<ULONG>(rest < maximumPiece ? rest : maximumPiece);
    if (!BCRYPT_SUCCESS(
            BCryptGenRandom(nullptr, out.data() + done, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      std::abort();
    done += piece;
  }
}

namespace {

// A windowed program has standard handles only where its starter redirected them; without one
// the text goes nowhere, which is what the user sees of it anyway.
void writeStandard(DWORD which, std::FILE* stream, std::string_view text) {
  std::fflush(stream);  // keep the order of anything a library printed through stdio
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE)
    return;
  (void)writeAll(h, text.data(), text.size());
}

}  // namespace

void writeOut(std::string_view text) {
  writeStandard(STD_OUTPUT_HANDLE, stdout, text);
}

void writeErr(std::string_view text) {
  writeStandard(STD_ERROR_HANDLE, stderr, text);
}

void writeErrVisibly(std::string_view line) {
  writeErr(line);
  // A program double-clicked on the desktop has no standard handles; GetFileType tells a file,
  // a pipe or a console (and the null device) from anything else.
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h != nullptr && h != INVALID_HANDLE_VALUE) {
    DWORD type = GetFileType(h);
    if (type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE || type == FILE_TYPE_CHAR)
      return;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  // Captioned with the product name of the version resource, so that the box says whose it is.
  MessageBoxW(nullptr, toWide(line).c_str(), toWide(CAMPUS_PRODUCT_NAME).c_str(),
              MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

void exitNow(int status) {
  std::fflush(nullptr);
  // TerminateProcess ends every thread at once and runs no library's detach code, which could
  // wait for a lock that a thread ended mid-way still holds (ExitProcess would run it).
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  ExitProcess(static_cast<UINT>(status));
}

}  // namespace campus::platform
