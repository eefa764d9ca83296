#pragma once
// A signed-in user's two HTTPS clients, and the operations that talk to the centre.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "centre/archive-fetch.h"
#include "centre/endpoints.h"
#include "centre/http.h"
#include "centre/job-page.h"
#include "centre/metadata.h"
#include "centre/timings.h"
#include "common/context.h"
#include "common/deployment.h"
#include "common/result.h"

namespace campus {

// Form fields, name to values; std::map keeps the names in ascending byte order.
using formFields = std::map<std::string, std::vector<std::string>>;

// The form encoding of HTML forms: names and values percent-encoded, a space as "+", pairs in
// ascending order of their names, joined by "&".
std::string formEncode(const formFields& fields);

class session final : public archiveSource {
 public:
  // auth: the centre's web service, with cookies, gzip and an overall limit
  // (centreTimings::centreOverall). node: the result machines' file service, no cookies, no
  // compression, no overall limit.
  session(deployment where, http::client auth, http::client node);

  // One request to the centre through auth, without a body: the reply's body when it is a 200
  // (capped at 32 MiB), else the problem that the reply or its failure makes.
  result<std::string> call(const context& ctx, const centreRequest& r) const;

  // The sign-in post of form through auth. Signed in on a 302 to "/" alone; the reply's body
  // plays no part, and none of it is waited for.
  outcome signIn(const context& ctx, const formFields& form) const;

  outcome login(const context& ctx, const std::string& username, const std::string& password) const;
  result<page> jobs(const context& ctx, const std::string& search, const std::string& cursor,
                    bool all) const;
  result<metadata> locate(const context& ctx, const jobId& id) const override;
  // The archive through archive below.
  outcome fetch(const context& ctx, const archiveRange& r, archiveSink& sink,
                std::chrono::milliseconds stallLimit) const override;

  // The archive of job id's result, from where location says it lies: the centre's result
  // endpoint through auth's transport (its pool, cookie jar and redirect policy) without an
  // overall limit, or the Direct URL as written through node. headers go with the GET. A URL of
  // which no HTTPS request can be made ends as http::transportFailure::badURL, with nothing sent.
  http::exchangeResult archive(const context& ctx, const jobId& id, const metadata& location,
                               const http::headerList& headers, const http::handlers& h,
                               std::chrono::milliseconds stallLimit) const;

  const deployment where;
  const http::client auth;
  const http::client node;
};

// A new session with an empty cookie jar, trusting only where.centreCA. A CA text that holds
// no certificate is a defect of the build: the process ends.
std::shared_ptr<session> newSession(const deployment& where, const centreTimings& timings = {});

}  // namespace campus
