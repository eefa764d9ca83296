#pragma once
// One download's shared record: its progress, written by its own task and read by the page
// actions and the watchdog, and the handle that cancels it.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "centre/metadata.h"

namespace campus {

namespace state {
inline constexpr std::string_view running = "running";
inline constexpr std::string_view retry = "retry";
inline constexpr std::string_view checking = "checking";
inline constexpr std::string_view done = "done";
inline constexpr std::string_view failed = "failed";
inline constexpr std::string_view cancelled = "cancelled";
}  // namespace state

bool isTerminal(std::string_view s);

struct progress {
  std::string State;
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
  void update(std::string_view state, std::string_view message);
  void setSize(const metadata& location);
  void add(std::int64_t n);

  // Cancels the download context; harmless to call again or after the end.
  const std::function<void()> cancel;

 private:
  mutable std::mutex mu_;
  progress progress_;
};

}  // namespace campus
