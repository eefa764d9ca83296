#include "centre/session.h"
#include "centre/problems.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/json.hpp>

#include <cstdio>
#include <cstdlib>

#include "centre/transport-error.h"
#include "common/json-fields.h"
#include "common/json-reply.h"
#include "common/text.h"

namespace campus {

namespace {

constexpr std::size_t replyLimitBytes = 32 * 1024 * 1024;
constexpr std::size_t errorTextLimitBytes = 400;

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void appendEscaped(std::string& out, const std::string& text) {
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += text::hexDigit(c >> 4, text::hexCase::upper);
      out += text::hexDigit(c, text::hexCase::upper);
    }
  }
}

// The centre's explanation of a refused request; either field may be missing.
struct errorBody {
  std::string Reason;
  std::string Error;
};

constexpr json::fields<errorBody, 2> errorBodyFields{json::text<&errorBody::Reason>("Reason"),
                                                     json::text<&errorBody::Error>("Error")};

errorBody decodeErrorBody(const std::string& body) {
  errorBody out;
  std::optional<boost::json::value> v =
      json::parseReply(body, json::shapeOf<errorBodyFields>::value);
  if (!v || !v->is_object())
    return out;
  for (const auto& member : v->get_object()) {
    // A member of the wrong type leaves its field as it was; the others still count.
    (void)json::readMember(member.key(), member.value(), out, errorBodyFields);
  }
  return out;
}

problem classifyRefusal(long status, const std::string& body) {
  if (status == 401 || status == 403 || status == 302) {
    return centreProblems::sessionExpired;
  }
  errorBody reply = decodeErrorBody(body);
  if (reply.Reason == "node_connection" || status >= 500 || status == 429) {
    return centreProblems::nodeBusy;
  }
  if (!reply.Error.empty() && reply.Error.size() <= errorTextLimitBytes) {
    return centreProblems::refused(reply.Error);
  }
  return centreProblems::notProvided(status);
}

// Every certificate of the PEM text, written out again; empty when there is none.
std::string certificatesOf(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  if (!in || !out)
    return {};
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
    if (PEM_write_bio_X509(out.get(), cert) == 1)
      ++count;
    X509_free(cert);
  }
  if (count == 0)
    return {};
  char* data = nullptr;
  long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

std::string formEncode(const formFields& fields) {
  std::string out;
  for (const auto& [name, values] : fields) {
    for (const auto& value : values) {
      if (!out.empty())
        out += '&';
      appendEscaped(out, name);
      out += '=';
      appendEscaped(out, value);
    }
  }
  return out;
}

session::session(deployment w, http::client a, http::client n)
    : where(std::move(w)), auth(std::move(a)), node(std::move(n)) {}

result<std::string> session::call(const context& ctx, const centreRequest& r) const {
  http::request req;
  req.method = r.method;
  req.url = r.url;
  std::string body;
  http::handlers h;
  h.onHead = [](const http::head&) { return true; };
  // Beyond the limit the reply is not read: the exchange stops with what it has.
  h.onBody = [&body](std::string_view piece) {
    std::size_t room = replyLimitBytes - body.size();
    // A long reply gets the whole allowance at once: one block whose pages are touched only as
    // the body arrives, so that no outgrown buffers of it stay behind in the heap.
    constexpr std::size_t longReply = 1024 * 1024;
    if (body.size() + piece.size() > longReply && body.capacity() < replyLimitBytes)
      body.reserve(replyLimitBytes);
    body.append(piece.substr(0, room));
    return piece.size() < room;
  };
  http::exchangeResult x = auth.exchange(ctx, req, h);
  if (x.how == http::exchangeResult::ending::transport)
    return transportError(x.why);
  if (x.response.status == 200)
    return body;
  return classifyRefusal(x.response.status, body);
}

std::shared_ptr<session> newSession(const deployment& where, const centreTimings& timings) {
  std::string roots = certificatesOf(where.centreCA);
  if (roots.empty()) {
    // The built-in authority is part of the build; without it no connection could be trusted.
    std::fputs("missing public CA\n", stderr);
    std::abort();
  }
  auto settings = [&](bool centre) {
    return http::transportSettings{
        .caPem = roots, .gzip = centre, .cookies = centre, .limits = timings};
  };
  auto authTransport = http::makeTransport(settings(true));
  auto nodeTransport = http::makeTransport(settings(false));
  return std::make_shared<session>(where, http::client(authTransport, timings.centreOverall),
                                   http::client(nodeTransport, std::nullopt));
}

}  // namespace campus
