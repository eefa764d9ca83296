/*
 * Runs a program as a child on Windows, with its standard output and error caught through two
 * anonymous pipes. The constructor builds the command line and environment in UTF-16, starts the
 * process and keeps its handle and both read ends as integers. pump polls the pipes and appends
 * what it finds to out_ and err_; wait calls it between looks at the process, so that a child with
 * much output does not block on a full pipe. The process handle stays open until the destructor,
 * even after the exit status has been stored.
 */
#include <windows.h>

#include <algorithm>
#include <thread>

#include "platform/utf16-win32.h"
#include "tool-process.h"

namespace campus::testing {

namespace {

// One argument quoted the way the C runtime splits a command line again.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  // An empty argument needs quotes as well, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (std::size_t i = 0;; ++i) {
    std::size_t slashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++slashes;
    }
    if (i == arg.size()) {
      line.append(slashes * 2, L'\\');
      break;
    }
    // Backslashes are special only before a quote: one backslash and a quote become three
    // backslashes and the quote, while a backslash before another character stays single.
    if (arg[i] == L'"')
      line.append(slashes * 2 + 1, L'\\');
    else
      line.append(slashes, L'\\');
    line += arg[i];
  }
  line += L'"';
}

HANDLE handleOf(std::intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

std::intptr_t valueOf(HANDLE h) {
  return reinterpret_cast<std::intptr_t>(h);
}

}  // namespace

toolProcess::toolProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, const std::string& cwd) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
  if (!CreatePipe(&outRead, &outWrite, &inherit, 0))
    return;
  if (!CreatePipe(&errRead, &errWrite, &inherit, 0)) {
    CloseHandle(outRead);
    CloseHandle(outWrite);
    return;
  }
  // Only the child's ends are inherited.
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);

  std::wstring line;
  appendQuoted(line, platform::toWide(program));
  for (const auto& a : args) {
    line += L' ';
    appendQuoted(line, platform::toWide(a));
  }
  std::wstring block;
  for (const auto& e : env) {
    block += platform::toWide(e);
    block += L'\0';
  }
  // Each entry ends in a null and one more ends the block, as in A=1\0B=2\0\0; an empty block
  // needs two nulls, hence the extra one below.
  block += L'\0';
  if (env.empty())
    block += L'\0';

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = outWrite;
  si.hStdError = errWrite;
  PROCESS_INFORMATION pi{};
  std::wstring dir = platform::toWide(cwd);
  // CreateProcessW may write into the command line, so it gets the string's own buffer, and the
  // Unicode flag is needed because the block is UTF-16.
  BOOL ok = CreateProcessW(platform::toWide(program).c_str(), line.data(), nullptr, nullptr, TRUE,
                           CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block.data(),
                           cwd.empty() ? nullptr : dir.c_str(), &si, &pi);
  // If the parent kept its write ends, the pipes would not break when the child exits and pump
  // would not see their end.
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  if (nul != INVALID_HANDLE_VALUE)
    CloseHandle(nul);
  outFd_ = valueOf(outRead);
  errFd_ = valueOf(errRead);
  if (ok) {
    CloseHandle(pi.hThread);
    pid_ = valueOf(pi.hProcess);
  }
}

toolProcess::~toolProcess() {
  if (pid_ != -1) {
    if (!status_) {
      TerminateProcess(handleOf(pid_), 9);  // only the child this object started
      // TerminateProcess only starts the end of the process; the wait makes sure that it is over
      // before the destructor goes on.
      WaitForSingleObject(handleOf(pid_), INFINITE);
    }
    CloseHandle(handleOf(pid_));
  }
  if (outFd_ != -1)
    CloseHandle(handleOf(outFd_));
  if (errFd_ != -1)
    CloseHandle(handleOf(errFd_));
}

// Anonymous pipes cannot be waited on: look at both every few milliseconds.
bool toolProcess::askToEnd() {
  return false;
}

bool toolProcess::pump(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (outFd_ == -1 && errFd_ == -1)
      return false;
    bool got = false;
    for (std::intptr_t* h : {&outFd_, &errFd_}) {
      if (*h == -1)
        continue;
      DWORD available = 0;
      // ReadFile would block on an empty pipe, so the peek comes first; it fails once the write
      // ends are closed and the data has been read.
      if (!PeekNamedPipe(handleOf(*h), nullptr, 0, nullptr, &available, nullptr)) {
        CloseHandle(handleOf(*h));  // the child's end is closed
        *h = -1;
        // A closed pipe counts as news, so pump returns true at once and reports false only on a
        // later call that finds both closed.
        got = true;
        continue;
      }
      if (available == 0)
        continue;
      char chunk[4096];
      DWORD n = 0;
      if (ReadFile(handleOf(*h), chunk, std::min<DWORD>(available, sizeof chunk), &n, nullptr) &&
          n > 0) {
        (h == &outFd_ ? out_ : err_).append(chunk, n);
        got = true;
      }
    }
    if (got || std::chrono::steady_clock::now() >= deadline)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<int> toolProcess::wait(std::chrono::milliseconds timeout) {
  if (status_)
    return status_;
  if (pid_ == -1)
    return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (WaitForSingleObject(handleOf(pid_), 0) == WAIT_OBJECT_0) {
      // Whatever is left in the pipes belongs to the output.
      for (int i = 0; i < 50 && (outFd_ != -1 || errFd_ != -1); ++i)
        pump(std::chrono::milliseconds(100));
      DWORD code = 0;
      GetExitCodeProcess(handleOf(pid_), &code);
      status_ = static_cast<int>(code);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return std::nullopt;
    // pump returns without waiting once both pipes are closed, so a child that still runs is
    // checked every 20 ms instead of in a busy loop.
    if (!pump(std::chrono::milliseconds(20)))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace campus::testing
