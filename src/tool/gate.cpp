#include "tool/gate.h"

#include <boost/url/parse.hpp>

#include "common/json-fields.h"
#include "common/json-reader.h"
#include "common/text.h"
#include "tool/replies.h"

namespace campus::gate {

namespace {

reply plainRefusal(unsigned status, std::string_view text) {
  return reply{status, "text/plain; charset=utf-8", std::string(text) + "\n"};
}

// Compares without stopping at the first difference, so the time taken tells nothing about
// how much of a guess at the access path was right.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

struct location {
  std::string host;
  std::string path;
};

// Host and decoded path of a request. A target in absolute form ("http://host/path") names
// its own host, which then stands instead of the Host header.
std::optional<location> locate(std::string_view target, std::string_view hostHeader) {
  if (target.starts_with('/')) {
    auto path = text::percentDecode(target.substr(0, target.find('?')), false);
    if (!path)
      return std::nullopt;
    return location{std::string(hostHeader), std::move(*path)};
  }
  auto url = boost::urls::parse_absolute_uri(target);
  if (!url || !url->has_authority())
    return std::nullopt;
  auto path = text::percentDecode(url->encoded_path(), false);
  if (!path)
    return std::nullopt;
  return location{std::string(url->encoded_host_and_port()), std::move(*path)};
}

// The top-level object's nested values are kept only as their type, so nothing deeper than
// this needs the parser, which recurses once per level.
constexpr std::size_t keptDepth = 2;

constexpr json::fields<actionRequest, 7> actionFields{
    json::text<&actionRequest::Action>("Action"),
    json::text<&actionRequest::ID>("ID"),
    json::text<&actionRequest::Username>("Username"),
    json::text<&actionRequest::Password>("Password"),
    json::text<&actionRequest::Search>("Search"),
    json::text<&actionRequest::Cursor>("Cursor"),
    json::flag<&actionRequest::All>("All"),
};

// The reply as it goes out: the protective headers first, and no body for HEAD.
response finished(const request& r, reply rep) {
  response out;
  out.status = rep.status;
  for (const auto& [name, value] : protectiveHeaders)
    out.headers.emplace_back(name, std::string(value));
  out.headers.emplace_back("Content-Type", std::move(rep.contentType));
  out.length = rep.body.size();
  if (r.method != "HEAD")
    out.body = std::move(rep.body);
  return out;
}

// The check of a request's head: a reply to send (404, page, 403), or none when the body is to
// be read and decoded as an action.
std::optional<reply> checkHead(const app& a, const request& head) {
  auto where = locate(head.target, head.host);
  if (!where || where->host != a.host || !sameSecret(where->path, a.path))
    return notFound();
  if (head.method == "GET")
    return pageReply();
  if (head.method != "POST" || head.origin != "http://" + a.host || head.contentType != jsonType) {
    return forbidden();
  }
  return std::nullopt;
}

}  // namespace

reply notFound() {
  return plainRefusal(404, replies::notFound);
}
reply forbidden() {
  return plainRefusal(403, replies::forbidden);
}
reply badRequest() {
  return plainRefusal(400, replies::badParameter);
}
reply pageReply() {
  return reply{200, "text/html; charset=utf-8", std::string(pageDocument())};
}

response malformed(unsigned status, std::string_view text) {
  response out;
  out.status = status;
  out.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  out.body = std::string(text);
  out.length = out.body.size();
  out.close = true;
  return out;
}

headVerdict judgeHead(const app& a, const request& head) {
  // Which of two Host headers would name the host is anybody's guess.
  if (head.hostCount > 1)
    return {malformed(400, replies::badRequest)};
  if (auto refusal = checkHead(a, head)) {
    // A peer that does not know the access path is not the page: it has its one reply and its
    // connection ends, so that it cannot have the server answer a pipeline of them.
    bool stranger = refusal->status == 404;
    response out = finished(head, std::move(*refusal));
    out.close = stranger;
    return {std::move(out)};
  }
  return {std::nullopt, bodyLimit};
}

bodyVerdict judgeBody(const request& head, const actionDecoder& body) {
  if (body.current() != actionDecoder::stage::decoded)
    return {finished(head, badRequest())};
  return {std::nullopt, body.request()};
}

response actionResponse(const request& r, std::string_view json) {
  return finished(r, reply{200, std::string(jsonType), std::string(json)});
}

actionDecoder::actionDecoder()
    : reader_(json::shapeOf<actionFields>::value, json::readLimits{.depth = keptDepth}) {}
actionDecoder::~actionDecoder() = default;

actionDecoder::stage actionDecoder::feed(std::string_view bytes) {
  if (stage_ != stage::wanting || bytes.empty())
    return stage_;
  bytes = bytes.substr(0, bodyLimit - taken_);
  taken_ += bytes.size();
  conclude(reader_.feed(bytes));
  // A value that has not ended within the allowance is refused.
  if (stage_ == stage::wanting && taken_ == bodyLimit)
    return stage_ = stage::refused;
  return stage_;
}

actionDecoder::stage actionDecoder::finish() {
  if (stage_ != stage::wanting)
    return stage_;
  return conclude(reader_.finish());
}

actionDecoder::stage actionDecoder::abandon() {
  if (stage_ == stage::wanting)
    stage_ = stage::refused;
  return stage_;
}

actionDecoder::stage actionDecoder::conclude(json::reader::phase read) {
  switch (read) {
    case json::reader::phase::wanting:
      return stage_;
    case json::reader::phase::refused:
      return stage_ = stage::refused;
    case json::reader::phase::ended:
      break;
  }
  // The reader keeps an object or null, and only the members the table reads.
  if (!json::readObject(reader_.take(), request_, actionFields))
    return stage_ = stage::refused;
  return stage_ = stage::decoded;
}

}  // namespace campus::gate
