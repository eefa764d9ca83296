/*
 * Serves archives as the centre and its result machines do, with faults a test can queue. Each
 * machine is an HTTPS server on its own address, all on one port, and attach adds routes to a fake
 * centre. A client asks the centre for /meta, gets a Direct address with a new ticket and fetches
 * from that machine; an archive held at "center" comes through the centre's /result instead. Both
 * ways end in serveArchive, which records the request, takes the next fault and streams the file.
 * mu_ guards the entries and the observer, and is released before callbacks run or an archive is
 * streamed.
 */
#include "support/file-service.h"

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "common/text.h"

namespace campus::testing {

namespace {

constexpr std::size_t pieceBytes = 256 * 1024;
constexpr int bindAttempts = 50;

std::string hex(std::uint64_t v, int digits) {
  return text::hexNumber(v, digits);
}

// Server threads and the test share one generator, which is not thread-safe by itself, hence the
// lock.
std::uint64_t freshNumber() {
  static std::mutex mu;
  static std::mt19937_64 generator{std::random_device{}()};
  std::lock_guard g(mu);
  return generator();
}

// The offset of "bytes=<n>-", or none when the header is absent or has another form.
std::optional<std::int64_t> openRange(const recordedRequest& r) {
  std::optional<std::string> range = r.header("Range");
  // Eight characters is the shortest valid form, "bytes=0-"; "bytes=-" has seven. A range with an
  // end, such as "bytes=5-9", counts as no range, so the whole file is sent.
  if (!range || !range->starts_with("bytes=") || !range->ends_with("-") || range->size() < 8)
    return std::nullopt;
  std::int64_t n = 0;
  for (std::size_t i = 6; i + 1 < range->size(); ++i) {
    char c = (*range)[i];
    // The bound on n leaves room for one more digit, so n * 10 + 9 cannot overflow.
    if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10)
      return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// A file opened for the length of one reply.
struct openFile {
  // Mutable because stream seeks and reads through a const reference.
  mutable std::ifstream in;
  std::int64_t length = -1;  // -1: not opened
  explicit openFile(const std::string& path)
      : in(std::filesystem::path(std::u8string(path.begin(), path.end())), std::ios::binary) {
    // Measuring leaves the read position at the end, so a reader must seek first, as stream does.
    if (in && in.seekg(0, std::ios::end))
      length = static_cast<std::int64_t>(in.tellg());
  }
  bool opened() const { return length >= 0; }
};

// Writes bytes [from, to) of the file in pieces of at most piece bytes, pausing before each
// when pause is set. False when the client went away or the server stopped.
bool stream(connection& c, const openFile& f, std::int64_t from, std::int64_t to, std::size_t piece,
            std::chrono::milliseconds pause) {
  std::string buffer(piece, '\0');
  if (!f.in.seekg(from))
    return false;
  while (from < to) {
    if (pause.count() > 0 && !c.pause(pause))
      return false;
    // With pieces of 262144 bytes, a file of 600000 goes out as 262144, 262144 and 75712.
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(to - from, piece));
    f.in.read(buffer.data(), static_cast<std::streamsize>(want));
    const auto n = static_cast<std::int64_t>(f.in.gcount());
    // The file has become shorter than when it was measured; stopping here avoids an endless loop.
    if (n <= 0)
      return false;
    if (!c.writeBody(std::string_view(buffer.data(), static_cast<std::size_t>(n))))
      return false;
    from += n;
  }
  return true;
}

}  // namespace

fileService::fileService(std::size_t machines) {
  std::vector<nodeAddress> nodes = fakeNodes();
  // At least one machine and at most the six that fakeNodes lists: 0 gives 1, 9 gives 6.
  const std::size_t count = std::min(std::max<std::size_t>(machines, 1), nodes.size());
  // The first machine takes any free port; the others must get the same one on their own
  // addresses, which someone else may hold: then the whole set starts again.
  for (int attempt = 0; attempt < bindAttempts; ++attempt) {
    std::vector<std::unique_ptr<httpsServer>> made;
    try {
      std::uint16_t port = 0;
      for (std::size_t i = 0; i < count; ++i) {
        made.push_back(std::make_unique<httpsServer>(
            serverOptions{.address = nodes[i].address, .port = port},
            [this, i](const recordedRequest& r, connection& c) { onMachine(i, r, c); }));
        // Port 0 asked for any free port in the first round; from here on the rest ask for the one
        // it got.
        port = made.front()->port();
      }
      machines_ = std::move(made);
      port_ = port;
      return;
    } catch (const std::runtime_error&) {
      continue;  // made's servers stop as it goes
    }
  }
  throw std::runtime_error("file service: no port free on every machine address");
}

// The machines stop first, since their handlers use this object's members.
fileService::~fileService() {
  for (auto& m : machines_)
    m->stop();
  if (centre_ != nullptr) {
    // The centre may outlive this service: its routes must no longer lead here.
    centre_->onResult("GET", "/api/jobs/*", handler{});
  }
}

// Keeps only a pointer, which the destructor uses again, so the centre must outlive this service.
// It also tells the centre the machines' port, for where() to report.
void fileService::attach(fakeCentre& centre) {
  centre_ = &centre;
  centre.setNodePort(port_);
  centre.onResult("GET", "/api/jobs/*",
                  [this](const recordedRequest& r, connection& c) { onCentre(r, c); });
}

// The file is opened here only to measure it; each fetch opens it again by path, so it must stay
// in place. Etag and version hold random numbers and are not derived from the contents: publishing
// the same file again gives new ones, and a fetch with the former Etag then gets 412.
publishedArchive fileService::publishFile(const std::string& id, const std::string& file,
                                          const std::string& node) {
  openFile f(file);
  if (!f.opened())
    throw std::runtime_error("file service: cannot open " + file);
  publishedArchive a;
  a.file = file;
  a.node = node;
  a.size = f.length;
  a.etag =
      "\"" + hex(static_cast<std::uint64_t>(f.length), 8) + "-" + hex(freshNumber(), 16) + "\"";
  a.version = hex(freshNumber(), 16) + hex(freshNumber(), 16) + hex(freshNumber(), 16) +
              hex(freshNumber(), 16);
  publish(id, a);
  return a;
}

void fileService::publish(const std::string& id, publishedArchive a) {
  std::lock_guard g(mu_);
  // Replaces the archive alone. Tickets, queued faults and recorded fetches of the id stay, so a
  // ticket handed out before admits to the new archive.
  entries_[id].archive = std::move(a);
}

publishedArchive fileService::published(const std::string& id) const {
  std::lock_guard g(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end())
    throw std::runtime_error("file service: nothing published for " + id);
  return it->second.archive;
}

metadata fileService::location(const std::string& id) {
  std::lock_guard g(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end())
    throw std::runtime_error("file service: nothing published for " + id);
  return locationLocked(id, it->second);
}

// The caller must hold mu_, as this changes the serial number and the entry's tickets.
metadata fileService::locationLocked(const std::string& id, entry& e) {
  metadata m;
  m.Etag = e.archive.etag;
  m.Version = e.archive.version;
  m.Size = e.archive.size;
  m.Node = e.archive.node;
  // An archive at the centre gets no Direct address and no ticket; the session cookie admits to
  // it.
  if (e.archive.node == "center") {
    m.Source = "center";
    return m;
  }
  m.Source = "node";
  // Stays for a node that fakeNodes does not list; no machine here listens on this address.
  std::string address = "0.0.0.0";
  for (const nodeAddress& n : fakeNodes()) {
    if (n.id == e.archive.node)
      address = n.address;
  }
  // The serial number keeps tickets apart, and the random part makes them differ from run to run.
  // A ticket is not used up by a fetch, so a resumed download may present it again.
  std::string ticket = hex(++serial_, 4) + hex(freshNumber(), 16);
  e.tickets.insert(ticket);
  m.Direct =
      "https://" + address + ":" + std::to_string(port_) + "/result/" + id + "?ticket=" + ticket;
  return m;
}

void fileService::injectFault(const std::string& id, faultSpec f) {
  std::lock_guard g(mu_);
  // Creates the entry if needed, so faults can be queued before publishing. Each archive fetch
  // takes one from the front: three queued faults shape the next three fetches.
  entries_[id].faults.push_back(std::move(f));
}

void fileService::injectMetaFault(const std::string& id, metaFault f) {
  std::lock_guard g(mu_);
  entries_[id].metaFaults.push_back(std::move(f));
}

void fileService::onMetadata(std::function<void(const std::string& id)> observer) {
  std::lock_guard g(mu_);
  metadataObserver_ = std::move(observer);
}

std::vector<recordedRequest> fileService::fetches(const std::string& id) const {
  std::lock_guard g(mu_);
  auto it = entries_.find(id);
  return it == entries_.end() ? std::vector<recordedRequest>{} : it->second.fetches;
}

std::size_t fileService::metadataRequests(const std::string& id) const {
  std::lock_guard g(mu_);
  auto it = entries_.find(id);
  return it == entries_.end() ? 0 : it->second.metadataRequests;
}

// Every machine shares this handler, and index tells which one was asked. An archive on another
// machine gives 404 and leaves no record; a wrong ticket gives 403, is recorded among the fetches,
// but uses up no fault.
void fileService::onMachine(std::size_t index, const recordedRequest& r, connection& c) {
  const std::string path = r.path();
  const std::string prefix = "/result/";
  if (r.method != "GET" || !path.starts_with(prefix)) {
    respondJson(c, 404, R"({"Error":"not found"})");
    return;
  }
  const std::string id = path.substr(prefix.size());
  const std::string node = fakeNodes().at(index).id;
  std::string ticket;
  for (const auto& [name, value] : parseForm(r.query())) {
    if (name == "ticket") {
      ticket = value;
      break;
    }
  }
  {
    std::lock_guard g(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.archive.node != node) {
      respondJson(c, 404, R"({"Error":"not found"})");
      return;
    }
    if (!it->second.tickets.contains(ticket)) {
      it->second.fetches.push_back(r);
      respondJson(c, 403, R"({"Error":"ticket"})");
      return;
    }
  }
  // Called with mu_ released, because serveArchive locks it again.
  serveArchive(id, r, c);
}

void fileService::onCentre(const recordedRequest& r, connection& c) {
  const std::string path = r.path();
  const std::string prefix = "/api/jobs/";
  // The route matches only paths that begin with the prefix, so substr stays in range.
  // "/api/jobs/7/result" splits into the id "7" and "/result".
  std::string rest = path.substr(prefix.size());
  const std::size_t slash = rest.find('/');
  const std::string id = rest.substr(0, slash);
  const std::string what = slash == std::string::npos ? std::string() : rest.substr(slash);
  if (what != "/meta" && what != "/result") {
    respondJson(c, 404, R"({"Error":"not found"})");
    return;
  }
  if (centre_ == nullptr || !centre_->signedIn(r)) {
    respondJson(c, 401, R"({"Error":"sign in first"})");
    return;
  }
  if (what == "/result") {
    bool here = false;
    {
      std::lock_guard g(mu_);
      auto it = entries_.find(id);
      here = it != entries_.end() && it->second.archive.node == "center";
    }
    if (!here) {
      respondJson(c, 404, R"({"Error":"not found"})");
      return;
    }
    serveArchive(id, r, c);
    return;
  }

  std::function<void(const std::string&)> observer;
  {
    std::lock_guard g(mu_);
    // Copied out and run unlocked, so the observer may call this service. It runs before the entry
    // is read: an archive it publishes is already in this answer.
    observer = metadataObserver_;
  }
  if (observer)
    observer(id);
  std::optional<metaFault> broken;
  metadata m;
  {
    std::lock_guard g(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) {
      respondJson(c, 404, R"({"Error":"not found"})");
      return;
    }
    // Requests answered with a queued fault count too; those for an unknown id do not.
    ++it->second.metadataRequests;
    if (!it->second.metaFaults.empty()) {
      broken = it->second.metaFaults.front();
      it->second.metaFaults.pop_front();
    } else {
      m = locationLocked(id, it->second);
    }
  }
  if (broken) {
    respondJson(c, broken->code, broken->body);
    return;
  }
  boost::json::object o;
  o["Node"] = m.Node;
  o["Direct"] = m.Direct;
  o["Etag"] = m.Etag;
  o["Version"] = m.Version;
  o["Source"] = m.Source;
  o["Size"] = m.Size;
  respondJson(c, 200, boost::json::serialize(o));
}

void fileService::serveArchive(const std::string& id, const recordedRequest& r, connection& c) {
  faultSpec f;
  publishedArchive a;
  {
    std::lock_guard g(mu_);
    entry& e = entries_[id];
    // Recorded before any check, so fetches that end in 412 or 416 are listed as well. They also
    // use up a fault.
    e.fetches.push_back(r);
    if (!e.faults.empty()) {
      f = std::move(e.faults.front());
      e.faults.pop_front();
    }
    a = e.archive;
  }
  // The archive's data was copied above, so publishing from this callback leaves this reply's Etag
  // as it was. The file is opened only later, so a change to its contents does show.
  if (f.before)
    f.before();
  // Its destructor runs the after callback on every way out below, early returns included. It
  // refers to f, which is declared earlier and so still exists then.
  struct runAfter {
    const faultSpec& f;
    ~runAfter() {
      if (f.after)
        f.after();
    }
  } afterwards{f};

  if (f.kind == fault::noReply) {
    c.close();
    return;
  }
  if (f.kind == fault::status) {
    headerList headers;
    if (f.code >= 300 && f.code < 400)
      headers.emplace_back("Location", "https://127.0.0.3:" + std::to_string(port_) + "/elsewhere");
    c.respond(f.code, headers, "");
    return;
  }
  // An exact comparison: a request without If-Match gets 412 too.
  if (r.header("If-Match") != a.etag) {
    c.respond(412, {}, "");
    return;
  }
  openFile file(a.file);
  if (!file.opened()) {
    c.respond(500, {}, "");
    return;
  }
  const std::int64_t length = file.length;
  const std::optional<std::int64_t> asked = openRange(r);
  // With 1000 bytes, "bytes=999-" gets the last byte and "bytes=1000-" gets 416. For an empty file
  // even "bytes=0-" is refused.
  if (asked && *asked >= length) {
    c.respond(416, {{"Content-Range", "bytes */" + std::to_string(length)}}, "");
    return;
  }
  std::int64_t from = asked.value_or(0);
  int status = asked ? 206 : 200;
  if (f.kind == fault::ignoreRange) {
    status = 200;
    from = 0;
  }
  // Answers a request without a range as if it had asked for one from 0: 206 with the whole file.
  if (f.kind == fault::rangeToPlain && !asked)
    status = 206;

  headerList headers{{"Content-Type", "application/zip"},
                     {"Accept-Ranges", "bytes"},
                     {"ETag", f.kind == fault::etag ? f.text : a.etag}};
  // From offset 400 of 1000 bytes this is "bytes 400-999/1000", and the declared length below is
  // 600.
  if (status == 206) {
    headers.emplace_back("Content-Range", f.kind == fault::contentRange
                                              ? f.text
                                              : "bytes " + std::to_string(from) + "-" +
                                                    std::to_string(length - 1) + "/" +
                                                    std::to_string(length));
  }
  std::optional<std::int64_t> declared = length - from;
  // Only the header changes, not the body: 600 bytes to send and a fault of 50 declare 650, while
  // -50 declares 550.
  if (f.kind == fault::wrongLength)
    *declared += f.bytes;
  if (f.kind == fault::noLength)
    declared.reset();
  if (!c.respondHead(status, headers, declared))
    return;

  switch (f.kind) {
    case fault::closeAfter:
    case fault::resetAfter: {
      // f.bytes counts from the start of this reply, not of the file: from 400 with 300, sending
      // stops at 700. The limits keep it within the file, and 0 or less sends the head alone. The
      // declared length is still the full one, so the client can tell that the body was cut.
      const std::int64_t to = std::min(length, from + std::max<std::int64_t>(f.bytes, 0));
      if (!stream(c, file, from, to, pieceBytes, std::chrono::milliseconds(0)))
        return;
      if (f.kind == fault::closeAfter) {
        c.close();
      } else {
        c.reset();
      }
      return;
    }
    case fault::stallAfter: {
      const std::int64_t to = std::min(length, from + std::max<std::int64_t>(f.bytes, 0));
      if (!stream(c, file, from, to, pieceBytes, std::chrono::milliseconds(0)))
        return;
      // After the silence the rest follows from the same offset, so a client that waits long
      // enough gets the whole body.
      if (!c.pause(f.pause))
        return;
      stream(c, file, to, length, pieceBytes, std::chrono::milliseconds(0));
      return;
    }
    case fault::trickle:
      // At least one byte a piece, since a piece of 0 would end the stream at once. With 10 bytes
      // and a pause of 50 ms, 1000 bytes take 100 pieces and about 5 seconds.
      stream(c, file, from, length, static_cast<std::size_t>(std::max<std::int64_t>(f.bytes, 1)),
             f.pause);
      return;
    case fault::wrongLength:
      stream(c, file, from, length, pieceBytes, std::chrono::milliseconds(0));
      c.close();  // the declared length was never the body's
      return;
    // Faults that changed only the head arrive here as well and send the body in full from the
    // chosen offset.
    default:
      stream(c, file, from, length, pieceBytes, std::chrono::milliseconds(0));
      return;
  }
}

}  // namespace campus::testing
