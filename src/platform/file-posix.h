#pragma once
// The open file on POSIX systems, which createTemporary makes.

#include <cstdint>
#include <string>

#include "platform/file.h"
#include "platform/flusher-posix.h"

namespace campus::platform {

class posixFile final : public file {
 public:
  posixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)), flusher_(fd) {}
  ~posixFile() override { (void)close(); }

  // Has the file's name removed if the process is asked to end while the file is open.
  void removeOnEndSignal();
  // Takes over a descriptor of the folder the file is in, for flushFolder.
  void holdFolder(int folder) { folder_ = folder; }
  posixFile(const posixFile&) = delete;
  posixFile& operator=(const posixFile&) = delete;

  sysOutcome write(std::span<const char> bytes) override;
  sysOutcome reserve(std::int64_t size) override;
  void startWriteback(std::int64_t offset, std::int64_t length) override;
  // On the flusher's thread, so that a flush that takes long can be abandoned.
  sysOutcome flush() override;
  void abandonFlush() override { flusher_.abandon(); }
  // Through the descriptor taken with the file, so that it needs none when the process has
  // none left.
  sysOutcome flushFolder() override;
  sysResult<std::size_t> readAt(std::int64_t offset, std::span<char> into) override;
  sysResult<std::int64_t> size() override;
  sysResult<std::FILE*> readBack() override;
  // Links the open file itself, never whatever its name leads to by now: another process of
  // the user may have renamed a file of its own over the temporary name.
  sysOutcome linkAs(const std::string& newPath) override;
  // FAT and exFAT have none; other file systems may still refuse a link, which linkAs reports.
  bool hardLinksOffered() override;
  sysOutcome removeName() override;
  sysOutcome truncate() override;
  sysOutcome close() override;
  const std::string& path() const override { return path_; }

 private:
  // Without /proc or the right to link a descriptor: the name is linked, and it must lead to
  // this open file just before and just after.
  sysOutcome linkByCheckedName(const std::string& newPath);

  // The final flush waits for the step flush under way, which holds up to a step's worth: with
  // 256 MiB steps that wait was 0.3 s of a 2 s download. A request while a flush runs is
  // dropped, so small steps only keep the flushes back to back, each writing what came since.
  static constexpr std::int64_t flushStepBytes = 32 * 1024 * 1024;

  int fd_;
  std::string path_;
  int folder_ = -1;
  int slot_ = -1;
  flusher flusher_;
  std::int64_t unflushed_ = 0;
};

}  // namespace campus::platform
