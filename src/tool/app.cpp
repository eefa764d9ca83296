#include "tool/app.h"

namespace campus {

app::app(std::string host, std::string path, std::string dir, std::shared_ptr<campus::session> s,
         deployment where, tuning tune, std::function<void()> pageLoaded)
    : host(std::move(host)),
      path(std::move(path)),
      dir(std::move(dir)),
      where(std::move(where)),
      tune(std::move(tune)),
      pageLoaded(std::move(pageLoaded)) {
  g_.touched = std::chrono::steady_clock::now();
  g_.session = std::move(s);
}

app::~app() {
  // Declared before the lock is taken, so the tasks are joined after it is released.
  std::map<std::string, jobEntry> ending;
  std::lock_guard hold(mu_);
  for (const auto& [id, entry] : g_.jobs)
    entry.record->cancel();
  ending.swap(g_.jobs);
}

app::locked app::lock() {
  return locked(*this, std::unique_lock(mu_));
}

std::optional<app::locked> app::tryLock() {
  std::unique_lock held(mu_, std::try_to_lock);
  if (!held.owns_lock())
    return std::nullopt;
  return locked(*this, std::move(held));
}

std::shared_ptr<transfer> app::locked::job(const std::string& id) const {
  auto found = g().jobs.find(id);
  return found == g().jobs.end() ? nullptr : found->second.record;
}

void app::locked::file(const std::string& id, std::shared_ptr<transfer> record, std::jthread task) {
  jobEntry& entry = g().jobs[id];
  entry.record = std::move(record);
  // Move-assigning over a jthread that is still joinable requests its stop and joins it, so this
  // can block with the lock held.
  entry.task = std::move(task);
}

bool app::locked::busy() const {
  for (const auto& [id, entry] : g().jobs) {
    if (!isTerminal(entry.record->status().State))
      return true;
  }
  return false;
}

void app::locked::close() {
  g().session.reset();
  g().closed = true;
}

bool app::locked::timeToStop(std::chrono::steady_clock::time_point now) {
  // A running download keeps moving the idle start forward, so the full limit counts from the last
  // check that found one.
  if (busy())
    g().touched = now;
  return g().closed || now - g().touched > a_->tune.tool.idleLimit;
}

}  // namespace campus
