#pragma once
// The open file on Windows, which createTemporary makes.

#include <windows.h>

#include <cstdint>
#include <string>

#include "platform/file.h"

namespace campus::platform {

class win32File final : public file {
 public:
  win32File(HANDLE h, std::string path) : handle_(h), path_(std::move(path)) {}
  ~win32File() override { (void)close(); }
  win32File(const win32File&) = delete;
  win32File& operator=(const win32File&) = delete;

  sysOutcome write(std::span<const char> bytes) override;
  sysOutcome reserve(std::int64_t size) override;
  // Windows has no call that starts writeback of a range without waiting for it.
  void startWriteback(std::int64_t, std::int64_t) override {}
  sysOutcome flush() override;
  // FlushFileBuffers cannot be broken off: a flush under way is waited for.
  void abandonFlush() override {}
  // The folder opened with backup semantics and flushed: NTFS then writes the folder's
  // entries. A file system or share that refuses such a flush offers nothing more.
  sysOutcome flushFolder() override;
  sysResult<std::size_t> readAt(std::int64_t offset, std::span<char> into) override;
  sysResult<std::int64_t> size() override;
  sysResult<std::FILE*> readBack() override;
  sysOutcome linkAs(const std::string& newPath) override;
  // None on FAT and exFAT, nor on a share whose volume does not say it has them. A local file
  // system that does not say so (wine's says nothing) is taken to have them.
  bool hardLinksOffered() override;
  sysOutcome removeName() override;
  sysOutcome truncate() override;
  sysOutcome close() override;
  const std::string& path() const override { return path_; }

 private:
  sysOutcome setAttributes(DWORD attributes);

  HANDLE handle_;
  std::string path_;
};

}  // namespace campus::platform
