#pragma once
// Result machines for tests: real HTTPS servers on 127.0.0.2 .. that serve result archives the
// way the tool expects of the file service, plus the centre's side of a download (the result
// metadata and the archive through the centre), with faults injected on request.
//
//   campus::testing::fakeCentre centre;
//   campus::testing::fileService files;            // node-a .. node-f, all on one port
//   files.attach(centre);                          // metadata and centre route on the centre
//   writeZipOfSize(box.path("a.zip"), 900);
//   files.publishFile(id, box.path("a.zip"));      // on node-a; "center" for the centre route
//   files.injectFault(id, {.kind = fault::closeAfter, .bytes = 300});
//   ... s->locate(ctx, id) ... read(...) / save(...) ...
//   files.fetches(id)                              // every archive request, in arrival order
//
// Machines: fakeNodes() (node-a .. node-f on 127.0.0.2 .. 127.0.0.7), each an httpsServer with
// the shared test PKI's leaf, all listening on the same port (so one deployment nodePort fits
// them all). attach() sets the centre's nodePort to it.
//
// Archive requests:
//   direct route   GET https://<machine>:<port>/result/<id>?ticket=<t>  on the machine the
//                  archive is published on; the ticket must be one that a metadata reply for
//                  this id handed out (else 403).
//   centre route   GET <centre result port>/api/jobs/<id>/result, with the session cookie
//                  (else 401), for an archive published on "center".
// Both check If-Match against the ETag (else 412) and honour "Range: bytes=<n>-" (206 with
// "Content-Range: bytes n-<size-1>/<size>"; n at or past the end gives 416); without Range the
// reply is 200. Replies carry ETag and Content-Length and stream the file from disk.
//
// Metadata: GET /api/jobs/<id>/meta?campus=1 on the centre's result port, with the session
// cookie (else 401): the published record as JSON with a fresh ticket in Direct.
// Unknown ids give 404 {"Error":"not found"} on either port.
//
// Declare the centre before the service, so that the service (whose handlers the centre's
// routes lead to) goes first; its destructor points those routes back to the centre's 404.
//
// Faults are queued per job id and consumed in order, one by each archive request (on either
// route); requests beyond the queue are served normally. Metadata faults are a separate queue
// consumed by metadata requests.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "centre/metadata.h"
#include "support/fake-centre.h"
#include "support/https-server.h"

namespace campus::testing {

enum class fault {
  none,          // served normally (the hooks still run)
  closeAfter,    // the right headers, then `bytes` body bytes, then a clean close
  resetAfter,    // the right headers, then `bytes` body bytes, then a TCP reset
  stallAfter,    // the right headers and `bytes` body bytes, then `pause`, then the rest
  trickle,       // the whole body in pieces of `bytes`, with `pause` before each
  noReply,       // the connection is closed without any reply
  etag,          // the ETag header is `text` (the body is right)
  noLength,      // no Content-Length: the body ends with the connection
  wrongLength,   // Content-Length is the right one plus `bytes` (which may be negative)
  ignoreRange,   // 200 with the whole archive, whatever Range asked for
  rangeToPlain,  // 206 with "bytes 0-<size-1>/<size>" to a request without Range
  contentRange,  // Content-Range is `text`
  status,        // a reply with status `code` and no body (302 carries a Location)
};

struct faultSpec {
  fault kind = fault::none;
  std::int64_t bytes = 0;
  std::chrono::milliseconds pause{0};
  std::string text;
  int code = 0;
  // Run when the request arrives, before any reply byte (for example to create the target
  // file while the download runs), and after the reply has been written.
  std::function<void()> before;
  std::function<void()> after;
};

// A metadata fault: the reply's status and body instead of the record.
struct metaFault {
  int code = 503;
  std::string body = R"({"Error":"busy"})";
};

// An archive as the service publishes it. Size is what the metadata reports; the bytes served
// are always the file's.
struct publishedArchive {
  std::string file;  // path of the archive's bytes
  std::string node;  // a machine identifier of fakeNodes(), or "center"
  std::string etag;
  std::string version;
  std::int64_t size = 0;
};

class fileService {
 public:
  explicit fileService(std::size_t machines = 6);
  ~fileService();
  fileService(const fileService&) = delete;
  fileService& operator=(const fileService&) = delete;

  std::uint16_t port() const { return port_; }
  std::size_t machineCount() const { return machines_.size(); }
  httpsServer& machine(std::size_t i) { return *machines_.at(i); }

  // Sets the centre's nodePort and installs the metadata and centre-route handlers on its
  // result port. The centre must outlive this service's use of it.
  void attach(fakeCentre& centre);

  // Publishes a file for job id on node with a fresh ETag and Version (so publishing again
  // makes a changed archive) and its own length as Size; returns the record.
  publishedArchive publishFile(const std::string& id, const std::string& file,
                               const std::string& node = "node-a");
  // Publishes (or replaces) the record exactly as given.
  void publish(const std::string& id, publishedArchive a);
  publishedArchive published(const std::string& id) const;

  // The metadata that the centre would report now for id, with a fresh ticket.
  metadata location(const std::string& id);

  void injectFault(const std::string& id, faultSpec f);
  void injectMetaFault(const std::string& id, metaFault f);
  // Runs on every metadata request for any id, before its reply (tests read the download's
  // progress there: it is the moment a retry's wait has ended).
  void onMetadata(std::function<void(const std::string& id)> observer);

  // Every archive request for id on either route, in arrival order, and the metadata requests.
  std::vector<recordedRequest> fetches(const std::string& id) const;
  std::size_t metadataRequests(const std::string& id) const;

 private:
  struct entry {
    publishedArchive archive;
    std::set<std::string> tickets;
    std::deque<faultSpec> faults;
    std::deque<metaFault> metaFaults;
    std::vector<recordedRequest> fetches;
    std::size_t metadataRequests = 0;
  };

  void onMachine(std::size_t index, const recordedRequest& r, connection& c);
  void onCentre(const recordedRequest& r, connection& c);
  void serveArchive(const std::string& id, const recordedRequest& r, connection& c);
  metadata locationLocked(const std::string& id, entry& e);

  fakeCentre* centre_ = nullptr;
  mutable std::mutex mu_;
  std::function<void(const std::string&)> metadataObserver_;
  std::map<std::string, entry> entries_;
  std::uint64_t serial_ = 0;
  std::uint16_t port_ = 0;
  std::vector<std::unique_ptr<httpsServer>> machines_;
};

}  // namespace campus::testing
