/*
 * Fetches a job's archive from the centre or straight from the address in its location record,
 * over separate clients, once the URL has proved to be https.
 */
#include "centre/endpoints.h"
#include "centre/session.h"

namespace campus {

http::exchangeResult session::archive(const context& ctx, const jobId& id, const metadata& location,
                                      const http::headerList& headers, const http::handlers& h,
                                      std::chrono::milliseconds stallLimit) const {
  // With Source "center" the record's Direct goes unused; any other Source sends the request to
  // Direct.
  const bool viaCentre = location.Source == "center";
  http::request req;
  req.method = rowOf(endpoint::result).method;
  req.url = viaCentre ? endpointURL(where, endpoint::result, id.text()) : location.Direct;
  req.headers = headers;
  // Checked before either client is called, so a refused URL opens no connection.
  if (!http::usableURL(req.url)) {
    http::exchangeResult refused;
    refused.why = http::transportFailure::badURL;
    refused.detail = "not an https URL";
    return refused;
  }
  // An archive may take far longer than the overall limit of a centre request.
  if (viaCentre)
    return auth.unbounded().exchange(ctx, req, h, stallLimit);
  return node.exchange(ctx, req, h, stallLimit);
}

}  // namespace campus
