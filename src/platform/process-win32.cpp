#include "platform/process.h"

#include <windows.h>

#include <cstdio>
#include <optional>

#include "platform/environment.h"
#include "platform/handle-win32.h"
#include "platform/path.h"
#include "platform/system-error-win32.h"
#include "platform/utf16-win32.h"
#include "platform/volume-win32.h"

namespace campus::platform {

namespace {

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

// The program's full name: as given when it names a folder from a drive's or a share's root,
// else the first match in the folders of PATH, trying ".exe" when the name has no extension. The
// current folder is not searched, unlike CreateProcess's own search, so that a program planted
// there is never run; a name with a folder that does not start at a root ("System32\x.exe",
// "\x.exe", "C:x.exe") would be resolved from the current folder or drive, and is refused.
std::optional<std::wstring> findProgram(const std::string& program) {
  std::wstring wide = toWide(program);
  if (program.find_first_of("\\/:") != std::string::npos) {
    const std::size_t volume = volumeLength(program);
    const bool rooted =
        volume > 2 || (volume == 2 && program.size() > 2 && isSeparator(program[2]));
    if (!rooted)
      return std::nullopt;
    return wide;
  }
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

sysResult<std::unique_ptr<childProcess>> startProcess(const std::string& program,
                                                      const std::vector<std::string>& args) {
  auto application = findProgram(program);
  if (!application)
    return errorOf(ERROR_FILE_NOT_FOUND);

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
    return lastError();

  // Only that handle is inherited: the listener's socket and every other handle that a
  // library made inheritable stay in this process.
  inheritList inherit;
  if (sysOutcome prepared = inherit.prepare(&null.value, 1); !prepared)
    return prepared.error();

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null.value;
  startup.StartupInfo.hStdOutput = null.value;
  startup.StartupInfo.hStdError = null.value;
  startup.lpAttributeList = inherit.list;

  // The child starts in System32 rather than in this process's current folder, which it would
  // otherwise hold open for its whole life (a browser's may be long): a USB stick or a network
  // drive the tool was started from could not be ejected.
  wchar_t system[MAX_PATH];
  const UINT systemLength = GetSystemDirectoryW(system, MAX_PATH);
  if (systemLength == 0 || systemLength >= MAX_PATH)
    return lastError();

  PROCESS_INFORMATION info{};
  if (!CreateProcessW(application->c_str(), line.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, system,
                      &startup.StartupInfo, &info))
    return lastError();
  CloseHandle(info.hThread);
  return std::unique_ptr<childProcess>(std::make_unique<win32Child>(info.hProcess));
}

void exitNow(int status) {
  std::fflush(nullptr);
  // TerminateProcess ends every thread at once and runs no library's detach code, which could
  // wait for a lock that a thread ended mid-way still holds (ExitProcess would run it).
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  ExitProcess(static_cast<UINT>(status));
}

}  // namespace campus::platform
