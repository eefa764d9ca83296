#include "tool/gate.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include "common/json-fields.h"
#include "common/json-sanitize.h"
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

// The members of the top-level object in document order. Nested arrays and objects are kept
// only as their type: no field takes one, so their content never matters.
struct member {
  std::string key;
  boost::json::value value;
};

struct collector {
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  std::vector<member> members;
  std::string key;   // the top-level key being read
  std::string text;  // the top-level string value being read
  int depth = 0;     // 0 outside everything, 1 inside the top-level object

  // A value at the top level may only be an object or null.
  bool beginValue(boost::system::error_code& ec, bool objectOrNull) {
    if (depth == 0) {
      if (!objectOrNull) {
        ec = boost::json::error::syntax;
        return false;
      }
    }
    return true;
  }
  void put(boost::json::value v) {
    if (depth != 1)
      return;
    members.push_back({std::move(key), std::move(v)});
    key.clear();
  }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code& ec) {
    if (!beginValue(ec, false))
      return false;
    put(boost::json::array());
    ++depth;
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    --depth;
    return true;
  }
  bool on_object_begin(boost::system::error_code& ec) {
    if (!beginValue(ec, true))
      return false;
    put(boost::json::object());
    ++depth;
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    --depth;
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    if (!beginValue(ec, false))
      return false;
    if (depth == 1)
      text.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    if (!beginValue(ec, false))
      return false;
    if (depth == 1) {
      text.append(s.data(), s.size());
      put(boost::json::string(text));
      text.clear();
    }
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (depth == 1)
      key.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (depth == 1)
      key.append(s.data(), s.size());
    return true;
  }
  bool on_number_part(boost::json::string_view, boost::system::error_code& ec) {
    return beginValue(ec, false);
  }
  bool on_int64(std::int64_t i, boost::json::string_view, boost::system::error_code& ec) {
    if (!beginValue(ec, false))
      return false;
    put(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::system::error_code& ec) {
    if (!beginValue(ec, false))
      return false;
    put(u);
    return true;
  }
  bool on_double(double d, boost::json::string_view, boost::system::error_code& ec) {
    if (!beginValue(ec, false))
      return false;
    put(d);
    return true;
  }
  bool on_bool(bool b, boost::system::error_code& ec) {
    if (!beginValue(ec, false))
      return false;
    put(b);
    return true;
  }
  bool on_null(boost::system::error_code& ec) {
    if (!beginValue(ec, true))
      return false;
    put(nullptr);
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }
};

// The top-level object's nested values are kept only as their type, so nothing deeper than
// this needs the parser, which recurses once per level.
constexpr std::size_t keptDepth = 2;

boost::json::parse_options parseOptions() {
  boost::json::parse_options o;
  o.max_depth = keptDepth + 1;  // the emptied containers one level below
  return o;
}

constexpr json::fields<actionRequest, 7> actionFields{
    json::text<&actionRequest::Action>("Action"),
    json::text<&actionRequest::ID>("ID"),
    json::text<&actionRequest::Username>("Username"),
    json::text<&actionRequest::Password>("Password"),
    json::text<&actionRequest::Search>("Search"),
    json::text<&actionRequest::Cursor>("Cursor"),
    json::flag<&actionRequest::All>("All"),
};

// Fills r from the members in document order: of two keys naming the same field the later
// wins, and a null leaves the field as it was.
bool fill(actionRequest& r, const std::vector<member>& members) {
  for (const auto& m : members) {
    if (!json::readMember(m.key, m.value, r, actionFields))
      return false;
  }
  return true;
}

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

struct actionDecoder::parser {
  parser() : clean(keptDepth), json(parseOptions()) {}
  json::sanitizer clean;
  std::size_t passed = 0;  // how much of clean's text the parser has had
  boost::json::basic_parser<collector> json;

  // Hands the parser what the sanitizer has written since the last time.
  bool pass(bool more) {
    const std::string& t = clean.text();
    boost::system::error_code ec;
    json.write_some(more, t.data() + passed, t.size() - passed, ec);
    passed = t.size();
    return !ec;
  }
};

actionDecoder::actionDecoder() : parser_(std::make_unique<parser>()) {}
actionDecoder::~actionDecoder() = default;

actionDecoder::stage actionDecoder::feed(std::string_view bytes) {
  if (stage_ != stage::wanting || bytes.empty())
    return stage_;
  bytes = bytes.substr(0, bodyLimit - taken_);
  taken_ += bytes.size();
  if (parser_->clean.feed(bytes) == json::sanitizer::phase::refused || !parser_->pass(true))
    return stage_ = stage::refused;
  conclude();
  // A value that has not ended within the allowance is refused.
  if (stage_ == stage::wanting && taken_ == bodyLimit)
    return stage_ = stage::refused;
  return stage_;
}

actionDecoder::stage actionDecoder::finish() {
  if (stage_ != stage::wanting)
    return stage_;
  if (parser_->clean.finish() != json::sanitizer::phase::ended || !parser_->pass(false) ||
      !parser_->json.done()) {
    return stage_ = stage::refused;
  }
  return conclude();
}

actionDecoder::stage actionDecoder::abandon() {
  if (stage_ == stage::wanting)
    stage_ = stage::refused;
  return stage_;
}

actionDecoder::stage actionDecoder::conclude() {
  if (!parser_->json.done())
    return stage_;
  if (!fill(request_, parser_->json.handler().members))
    return stage_ = stage::refused;
  return stage_ = stage::decoded;
}

}  // namespace campus::gate
