/*
 * Turns an archive range into one HTTP exchange and its ending into an outcome. The sink is
 * wrapped in handlers that session::archive passes on to the exchange. A handler returning false
 * ends it as stopped, and only then does fetchOutcome ask the sink for its reason.
 */
#include "centre/archive-fetch.h"

#include "centre/problems.h"
#include "centre/session.h"
#include "centre/transport-error.h"

namespace campus {

namespace {

outcome fetchOutcome(const http::exchangeResult& x, const archiveSink& sink) {
  switch (x.how) {
    case http::exchangeResult::ending::complete:
      return {};
    case http::exchangeResult::ending::stopped:
      return sink.stopReason();
    case http::exchangeResult::ending::transport:
      break;
  }
  if (x.why == http::transportFailure::badURL)
    return centreProblems::badAddress;
  return transportError(x.why);
}

}  // namespace

outcome session::fetch(const context& ctx, const archiveRange& r, archiveSink& sink,
                       std::chrono::milliseconds stallLimit) const {
  // Naming an encoding also turns off the transport's own gzip, so body bytes match archive
  // offsets.
  http::headerList headers{{"If-Match", r.location.Etag}, {"Accept-Encoding", "identity"}};
  // An offset of 1000 gives "bytes=1000-".
  if (r.offset > 0)
    headers.emplace_back("Range", "bytes=" + std::to_string(r.offset) + "-");
  http::handlers h;
  h.onHead = [&sink](const http::head& reply) {
    return sink.accepts(archiveHead{reply.status, reply.contentLength, reply.header("ETag"),
                                    reply.header("Content-Range")});
  };
  h.onBody = [&sink](std::string_view piece) { return sink.bytes(piece); };
  h.onIdle = [&sink] { return sink.idle(); };
  return fetchOutcome(archive(ctx, r.id, r.location, headers, h, stallLimit), sink);
}

}  // namespace campus
