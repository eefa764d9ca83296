#pragma once
// One download's shared record: its progress, written by its own task and read by the page
// actions and the watchdog, and the handle that cancels it.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace campus {

// The states of a download; done, failed and cancelled are terminal.
enum class transferState { running, retry, checking, done, failed, cancelled };

// The state's word on the wire: "running", "retry", "checking", "done", "failed", "cancelled".
std::string_view stateWord(transferState s);

bool isTerminal(transferState s);

struct progress {
  transferState State = transferState::running;
  std::string Message;
  std::string Node;
  std::int64_t Bytes = 0;
  std::int64_t Size = 0;
};

class transfer {
 public:
  // A new record in "running" with "正在核对文件版本"; cancel cancels the download's context.
  explicit transfer(std::function<void()> cancel);

  progress status() const;
  void update(transferState s, std::string_view message);
  // The result machine that holds the archive, and the archive's size.
  void setSize(std::string_view node, std::int64_t size);
  void add(std::int64_t n);

  // Cancels the download context; harmless to call again or after the end.
  const std::function<void()> cancel;

 private:
  mutable std::mutex mu_;
  progress progress_;
};

}  // namespace campus
