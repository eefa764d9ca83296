#include <re2/re2.h>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url_view.hpp>

#include <string>

#include "centre/endpoints.h"
#include "centre/metadata.h"
#include "centre/problems.h"
#include "centre/session.h"
#include "common/json-fields.h"
#include "common/patterns.h"
#include "common/text.h"

namespace campus {

namespace {

bool etagMatches(const std::string& etag) {
  // Made at each check: the pattern is needed only here, a few times per download.
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  const RE2 etagPattern(R"re(\A"[0-9a-f]+-[0-9a-f]+"\z)re", options);
  return RE2::FullMatch(etag, etagPattern);
}

constexpr json::fields<metadata, 6> metadataFields{
    json::text<&metadata::Node>("Node"),     json::text<&metadata::Direct>("Direct"),
    json::text<&metadata::Etag>("Etag"),     json::text<&metadata::Version>("Version"),
    json::text<&metadata::Source>("Source"), json::integer<&metadata::Size>("Size"),
};

std::optional<metadata> decodeMetadata(const std::string& body) {
  return json::readDocument(body, metadataFields);
}

}  // namespace

bool metadata::valid(const jobId& id, const deployment& where) const {
  if (!validVersion(Version))
    return false;
  if (Size <= 0)
    return false;
  if (!etagMatches(Etag))
    return false;
  if (Source == "center")
    return Node == "center" && Direct.empty();

  // The parser refuses a malformed percent escape anywhere in the URL, the query included, so
  // a Direct such as "...?ticket=%zz&ticket=y" is no URL and is refused here as a whole.
  auto parsed = boost::urls::parse_uri(Direct);
  if (!parsed)
    return false;
  const boost::urls::url_view& u = *parsed;
  if (u.scheme_id() != boost::urls::scheme::https)
    return false;
  if (u.has_userinfo())
    return false;  // also "https://@host", an empty user name
  if (!u.encoded_fragment().empty())
    return false;
  const std::string* address = where.nodeAddressOf(Node);
  if (address == nullptr)
    return false;
  // Compared as written: the parser leaves ports unchecked (":99999" wraps) and reads hosts
  // such as "127.0.0.%32" as names that a resolver would still take for the address.
  if (u.encoded_host_and_port() != *address + ":" + std::to_string(where.nodePort))
    return false;
  if (u.encoded_path() != "/result/" + id.text())
    return false;
  std::optional<std::string> ticket = text::firstFormValue(u.encoded_query(), "ticket");
  return ticket && !ticket->empty();
}

result<metadata> session::locate(const context& ctx, const jobId& id) const {
  result<std::string> body = call(ctx, requestOf(where, endpoint::location, id.text()));
  if (!body)
    return body.error();
  std::optional<metadata> m = decodeMetadata(body.value());
  if (!m || !m->valid(id, where))
    return centreProblems::noRoute;
  return std::move(*m);
}

}  // namespace campus
