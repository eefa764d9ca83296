/*
 * Guards one download's progress with a mutex: every change after construction and every read
 * takes it, and status hands out a copy, so State and Message in it come from the same update.
 */
#include "download/transfer.h"

#include <utility>

#include "download/problems.h"

namespace campus {

std::string_view stateWord(transferState s) {
  switch (s) {
    case transferState::running:
      return "running";
    case transferState::retry:
      return "retry";
    case transferState::checking:
      return "checking";
    case transferState::done:
      return "done";
    case transferState::failed:
      return "failed";
    case transferState::cancelled:
      return "cancelled";
  }
  return "failed";  // not reached: every state is named above
}

bool isTerminal(transferState s) {
  return s == transferState::done || s == transferState::failed || s == transferState::cancelled;
}

transfer::transfer(std::function<void()> cancelFn) : cancel(std::move(cancelFn)) {
  progress_.State = transferState::running;
  progress_.Message = progressTexts::checkingVersion;
}

progress transfer::status() const {
  std::lock_guard lock(mu_);
  return progress_;
}

// No transition is refused here: a terminal state lasts because runTransfer sets it as its last
// update.
void transfer::update(transferState s, std::string_view message) {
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
  // The next attempt resumes at Bytes, so n may count only what is already written to the file.
  progress_.Bytes += n;
}

}  // namespace campus
