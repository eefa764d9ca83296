#include "download/transfer.h"

#include <utility>

namespace campus {

std::string_view stateWord(state s) {
  switch (s) {
    case state::running:
      return "running";
    case state::retry:
      return "retry";
    case state::checking:
      return "checking";
    case state::done:
      return "done";
    case state::failed:
      return "failed";
    case state::cancelled:
      return "cancelled";
  }
  return "failed";  // not reached: every state is named above
}

bool isTerminal(state s) {
  return s == state::done || s == state::failed || s == state::cancelled;
}

transfer::transfer(std::function<void()> cancelFn) : cancel(std::move(cancelFn)) {
  progress_.State = state::running;
  progress_.Message = "正在核对文件版本";
}

progress transfer::status() const {
  std::lock_guard lock(mu_);
  return progress_;
}

void transfer::update(state s, std::string_view message) {
  std::lock_guard lock(mu_);
  progress_.State = s;
  progress_.Message = message;
}

void transfer::setSize(std::string_view node, std::int64_t size) {
  std::lock_guard lock(mu_);
  progress_.Node = node;
  progress_.Size = size;
}

void transfer::add(std::int64_t n) {
  std::lock_guard lock(mu_);
  progress_.Bytes += n;
}

}  // namespace campus
