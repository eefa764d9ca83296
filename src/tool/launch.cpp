#include "tool/launch.h"

#include <array>
#include <cstdint>
#include <thread>

#include "common/text.h"
#include "download/temporary-name.h"
#include "platform/descriptors.h"
#include "tool/server.h"
#include "tool/watchdog.h"

namespace campus {

struct running {
  // Destroyed in reverse: the browser's reaper and the watchdog first (it uses the others),
  // then the server, which waits for replies in progress, then the app they both used, which
  // cancels and joins the downloads.
  std::unique_ptr<app> tool;
  std::unique_ptr<server> srv;
  std::jthread watchdog;
  std::jthread opener;
};

launchEnd::launchEnd() = default;
launchEnd::launchEnd(std::optional<platform::systemError> e, std::unique_ptr<running> r)
    : error(std::move(e)), remains(std::move(r)) {}
launchEnd::launchEnd(launchEnd&&) noexcept = default;
launchEnd& launchEnd::operator=(launchEnd&&) noexcept = default;
launchEnd::~launchEnd() = default;

std::string accessPath() {
  std::array<std::uint8_t, 32> bytes{};
  platform::randomBytes(bytes);
  std::string path = "/";
  text::appendHex(path, bytes.data(), bytes.size());
  path += '/';
  return path;
}

launchEnd launch(const std::string& dir, bool open, std::shared_ptr<session> s, deployment where,
                 tuning tune, const std::function<void(app&)>& started) {
  if (platform::sysOutcome made = platform::makeDirectories(dir); !made)
    return {std::move(made.error), nullptr};
  // What killed runs left behind; downloads of another running tool are left alone.
  (void)removeLeftovers(dir);

  auto listening = listener::open();
  if (!listening)
    return {std::move(listening.error), nullptr};
  // From here the listener is owned by an object that closes it on every way out.
  std::unique_ptr<listener> l = std::move(*listening.value);

  std::string path = accessPath();
  std::string host = "127.0.0.1:" + std::to_string(l->port());

  auto r = std::make_unique<running>();
  r->tool = std::make_unique<app>(host, path, dir, std::move(s), std::move(where), std::move(tune));
  // Connections, files and the centre client share the descriptor table: it is made as large as
  // allowed, and the server takes only a small part of it.
  r->srv = std::make_unique<server>(std::move(l), *r->tool, r->tool->tune.tool.server,
                                    connectionCapFor(platform::raiseDescriptorLimit()));
  // The watchdog runs before the browser is opened and before serving begins.
  r->watchdog = std::jthread([a = r->tool.get(), srv = r->srv.get()](std::stop_token stop) {
    watchIdle(
        *a, [srv] { srv->shutdown(); }, stop);
  });

  std::string url = "http://" + host + path;
  if (open) {
    std::vector<std::string> opener = platform::browserOpener(url);
    std::vector<std::string> args(opener.begin() + 1, opener.end());
    auto child = platform::startProcess(opener.front(), args);
    if (!child) {
      r.reset();  // closes the listener; nothing was served yet
      return {std::move(child.error), nullptr};
    }
    // Whether a browser really opened is never learnt; the wait only reaps the child, and
    // ends when the thread is joined.
    r->opener = std::jthread(
        [c = std::move(*child.value)](std::stop_token stop) { c->wait(std::move(stop)); });
  } else {
    platform::writeOut(url + "\n");
  }

  if (started)
    started(*r->tool);
  auto ended = r->srv->serve();
  return {std::move(ended), std::move(r)};
}

}  // namespace campus
