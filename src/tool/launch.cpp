#include "tool/launch.h"

#include <array>
#include <cstdint>
#include <vector>

#include "common/text.h"
#include "download/temporary-name.h"
#include "platform/browser.h"
#include "platform/console.h"
#include "platform/descriptor-limit.h"
#include "platform/folder.h"
#include "platform/process.h"
#include "platform/random.h"
#include "tool/watchdog.h"

namespace campus {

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

platform::sysResult<std::unique_ptr<running>> startUp(const std::string& dir, bool open,
                                                      std::shared_ptr<session> s, deployment where,
                                                      tuning tune) {
  if (platform::sysOutcome made = platform::makeDirectories(dir); !made)
    return made.error();
  // What killed runs left behind; downloads of another running tool are left alone.
  (void)removeLeftovers(dir);

  auto listening = listener::open();
  if (!listening)
    return listening.error();
  // From here the listener is owned by an object that closes it on every way out.
  std::unique_ptr<listener> l = std::move(listening.value());

  std::string path = accessPath();
  std::string host = "127.0.0.1:" + std::to_string(l->port());

  std::string url = "http://" + host + path;
  auto r = std::make_unique<running>();
  std::function<void()> pageLoaded;
  if (open) {
    auto folder = platform::privateFolder();
    if (!folder)
      return platform::systemError{0, "no folder of the user's own", {}};
    auto page = openerPage::write(*folder, url);
    if (!page)
      return page.error();
    r->page = std::move(page.value());
    pageLoaded = [p = r->page.get()] { p->loaded(); };
  }
  r->tool = std::make_unique<app>(host, path, dir, std::move(s), std::move(where), std::move(tune),
                                  std::move(pageLoaded));
  // Connections, files and the centre client share the descriptor table: it is made as large as
  // allowed, and the server takes only a small part of it.
  r->srv = std::make_unique<server>(std::move(l), *r->tool, r->tool->tune.tool.server,
                                    connectionCapFor(platform::raiseDescriptorLimit()));
  // The watchdog runs before the browser is opened and before serving begins.
  r->watchdog = std::jthread([a = r->tool.get(), srv = r->srv.get()](std::stop_token stop) {
    watchIdle(
        *a, [srv] { srv->shutdown(); }, stop);
  });

  if (open) {
    // The opener, and the browser it starts, are given the page's file, never the URL itself.
    std::vector<std::string> opener = platform::browserOpener(r->page->address());
    std::vector<std::string> args(opener.begin() + 1, opener.end());
    auto child = platform::startProcess(opener.front(), args);
    if (!child)
      return child.error();  // r goes: the listener closes unserved
    // Whether a browser really opened is never learnt; the wait only reaps the child, and
    // ends when the thread is joined. The page's file goes once the page has loaded.
    r->opener =
        std::jthread([c = std::move(child.value()), p = r->page.get()](std::stop_token stop) {
          c->wait(stop);
          p->removeWhenLoaded(stop);
        });
  } else {
    // The user's own terminal: the URL itself.
    platform::writeOut(url + "\n");
  }
  return r;
}

launchEnd serve(std::unique_ptr<running> r) {
  auto ended = r->srv->serve();
  // The process entry ends the process without destructors: the page's file goes now.
  if (r->page)
    r->page->remove();
  return {std::move(ended), std::move(r)};
}

launchEnd launch(const std::string& dir, bool open, std::shared_ptr<session> s, deployment where,
                 tuning tune) {
  auto started = startUp(dir, open, std::move(s), std::move(where), std::move(tune));
  if (!started)
    return {started.error(), nullptr};
  return serve(std::move(started.value()));
}

}  // namespace campus
