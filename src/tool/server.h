#pragma once
// The loopback HTTP/1.1 server of the tool. One thread only accepts, so the listen queue stays
// short however busy the rest is; one I/O thread does all other socket work: reading and
// writing with deadlines, and the gate. Admitted actions go to dispatch on a worker thread,
// which holds the app's lock until their reply has been written, so a slow action never stalls
// the page, the refusals or other connections.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/system-error.h"
#include "tool/app.h"
#include "tool/timings.h"

namespace campus {

// The open connections a server keeps at most. A page needs a handful; a local process that
// floods the port with reconnecting clients is held whole, so that its clients wait with us and
// not in the listen queue, where a dropped connect costs the page a second. Below a descriptor
// limit the cap is lower (connectionCapFor), so that the flood never takes the descriptors that
// downloads need; a held connection costs a few KiB.
inline constexpr std::size_t connectionCap = 16384;

// The cap for a process that may hold descriptorLimit descriptors (none: unlimited): well below
// it, so that downloads and the centre client always find descriptors.
std::size_t connectionCapFor(std::optional<std::size_t> descriptorLimit);

// A TCP listener on 127.0.0.1 at a port the system picked. Connections wait in its queue until
// a server serves on it. Closed by its destructor.
class listener {
 public:
  static platform::sysResult<std::unique_ptr<listener>> open();
  ~listener();
  listener(const listener&) = delete;
  listener& operator=(const listener&) = delete;

  std::uint16_t port() const;

  struct parts;

 private:
  friend class server;
  listener();
  std::unique_ptr<parts> parts_;
};

class server {
 public:
  // At most connectionLimit connections are open at once. When a new one comes at the cap, the
  // one that has waited longest, for a request or for its peer to take a reply, is closed; one
  // that has carried an admitted request only when no other is left, and one running an action
  // or writing its reply never. When every one is, the newcomer goes.
  server(std::unique_ptr<listener> l, app& a, serverTimings timings = {},
         std::size_t connectionLimit = connectionCap);
  // Begins the shutdown if nobody has, waits for the replies in progress and joins the threads.
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // Starts accepting on the I/O thread and returns at once.
  void start();
  // start(), then waits until serving has ended: none for the server-closed condition after
  // shutdown(), or the listener's error.
  std::optional<platform::systemError> serve();
  // Graceful shutdown, callable from any thread any number of times: the listener is closed at
  // once, idle connections and ones still reading a request are closed, connections busy with
  // an action close after its reply. Contexts of running actions are cancelled.
  void shutdown();

  struct core;

 private:
  std::unique_ptr<core> core_;
};

}  // namespace campus
