// The gate and dispatch over real HTTP: one table of requests to a live server, each row on a
// fresh tool, checked for status, headers, body bytes and whether it counted as user activity.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "local-tool.h"

namespace campus {
std::string_view pageDocument();
}

namespace campus::testing {
namespace {

using headerList = std::vector<std::pair<std::string, std::string>>;

constexpr const char* pageType = "text/html; charset=utf-8";
constexpr const char* plainType = "text/plain; charset=utf-8";
constexpr const char* jsonType = "application/json";
constexpr const char* page = "{page}";
constexpr const char* notFound = "404 page not found\n";
constexpr const char* forbidden = "禁止访问\n";
constexpr const char* badRequest = "参数错误\n";
constexpr const char* invalid = "{\"error\":\"操作无效\"}\n";
constexpr const char* statusReply = "{\"dir\":\"downloads\",\"items\":{},\"signed\":false}\n";
constexpr const char* ok = "{\"ok\":true}\n";

struct gateCase {
  const char* name;
  std::string method;
  std::string target;               // {path} stands for the access path
  std::optional<std::string> host;  // {host} for 127.0.0.1:<port>, {port} for the port
  headerList headers;               // {origin} for http://127.0.0.1:<port>
  std::string body;
  int status;
  const char* contentType;
  std::string replyBody;  // {page} for the page document
  bool touches = false;   // refreshes app.touched
  bool framed = false;    // body holds its own framing (no Content-Length added)
};

void PrintTo(const gateCase& c, std::ostream* os) {
  *os << c.name;
}

const headerList json = {{"Origin", "{origin}"}, {"Content-Type", "application/json"}};

headerList with(headerList base, headerList more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

gateCase post(const char* name, std::string body, int status, const char* type, std::string reply,
              bool touches) {
  return {name,   "POST", "{path}",         "{host}", json, std::move(body),
          status, type,   std::move(reply), touches};
}

const std::vector<gateCase> cases = {
    // The page.
    {"PageServed", "GET", "{path}", "{host}", {}, "", 200, pageType, page},
    {"PageWithQuery", "GET", "{path}?x=1&y", "{host}", {}, "", 200, pageType, page},
    {"PageEscapedSlash", "GET", "{path-open}%2F", "{host}", {}, "", 200, pageType, page},
    {"PageAbsoluteForm", "GET", "http://{host}{path}", "elsewhere:1", {}, "", 200, pageType, page},
    {"PageIgnoresOriginAndType",
     "GET",
     "{path}",
     "{host}",
     {{"Origin", "http://evil"}, {"Content-Type", "text/plain"}},
     "",
     200,
     pageType,
     page},
    // Other hosts and paths.
    {"PathWithoutFinalSlash", "GET", "{path-open}", "{host}", {}, "", 404, plainType, notFound},
    {"PathLonger", "GET", "{path}x", "{host}", {}, "", 404, plainType, notFound},
    {"RootPath", "GET", "/", "{host}", {}, "", 404, plainType, notFound},
    {"MalformedEscape", "GET", "{path}%zz", "{host}", {}, "", 404, plainType, notFound},
    {"AbsoluteFormOtherHost",
     "GET",
     "http://localhost:{port}{path}",
     "{host}",
     {},
     "",
     404,
     plainType,
     notFound},
    {"HostLocalhost", "GET", "{path}", "localhost:{port}", {}, "", 404, plainType, notFound},
    {"HostWithoutPort", "GET", "{path}", "127.0.0.1", {}, "", 404, plainType, notFound},
    {"HostOtherCase", "GET", "{path}", "127.0.0.1:{port}.", {}, "", 404, plainType, notFound},
    {"HostMissing", "GET", "{path}", std::nullopt, {}, "", 404, plainType, notFound},
    {"WrongHostPost", "POST", "{path}", "localhost:{port}", json, "{\"Action\":\"exit\"}", 404,
     plainType, notFound},
    {"WrongPathPost", "POST", "{path}x", "{host}", json, "{\"Action\":\"exit\"}", 404, plainType,
     notFound},
    // Methods and the same-origin JSON check.
    {"Head", "HEAD", "{path}", "{host}", {}, "", 403, plainType, ""},
    {"Put", "PUT", "{path}", "{host}", json, "{\"Action\":\"exit\"}", 403, plainType, forbidden},
    {"Options", "OPTIONS", "{path}", "{host}", {}, "", 403, plainType, forbidden},
    {"LowerCaseGet", "get", "{path}", "{host}", {}, "", 403, plainType, forbidden},
    {"NoOrigin",
     "POST",
     "{path}",
     "{host}",
     {{"Content-Type", "application/json"}},
     "{\"Action\":\"exit\"}",
     403,
     plainType,
     forbidden},
    {"OriginSlash",
     "POST",
     "{path}",
     "{host}",
     {{"Origin", "{origin}/"}, {"Content-Type", "application/json"}},
     "{}",
     403,
     plainType,
     forbidden},
    {"OriginHttps",
     "POST",
     "{path}",
     "{host}",
     {{"Origin", "https://{host}"}, {"Content-Type", "application/json"}},
     "{}",
     403,
     plainType,
     forbidden},
    {"OriginLocalhost",
     "POST",
     "{path}",
     "{host}",
     {{"Origin", "http://localhost:{port}"}, {"Content-Type", "application/json"}},
     "{}",
     403,
     plainType,
     forbidden},
    {"SecondOriginWrong", "POST", "{path}", "{host}", with(json, {{"Origin", "http://evil"}}),
     "{\"Action\":\"status\"}", 200, jsonType, statusReply},
    {"FirstOriginWrong",
     "POST",
     "{path}",
     "{host}",
     {{"Origin", "http://evil"}, {"Origin", "{origin}"}, {"Content-Type", "application/json"}},
     "{}",
     403,
     plainType,
     forbidden},
    {"TypeWithCharset",
     "POST",
     "{path}",
     "{host}",
     {{"Origin", "{origin}"}, {"Content-Type", "application/json; charset=utf-8"}},
     "{}",
     403,
     plainType,
     forbidden},
    {"TypeOtherCase",
     "POST",
     "{path}",
     "{host}",
     {{"Origin", "{origin}"}, {"Content-Type", "Application/JSON"}},
     "{}",
     403,
     plainType,
     forbidden},
    {"TypeMissing",
     "POST",
     "{path}",
     "{host}",
     {{"Origin", "{origin}"}},
     "{}",
     403,
     plainType,
     forbidden},
    {"TypeText",
     "POST",
     "{path}",
     "{host}",
     {{"Origin", "{origin}"}, {"Content-Type", "text/plain"}},
     "{}",
     403,
     plainType,
     forbidden},
    // Decoding the body.
    post("EmptyBody", "", 400, plainType, badRequest, false),
    post("SpacesOnly", "  \r\n ", 400, plainType, badRequest, false),
    post("Truncated", "{\"Action\":\"sta", 400, plainType, badRequest, false),
    post("TrailingComma", "{\"Action\":\"status\",}", 400, plainType, badRequest, false),
    post("Array", "[{\"Action\":\"status\"}]", 400, plainType, badRequest, false),
    post("Number", "12", 400, plainType, badRequest, false),
    post("Text", "\"status\"", 400, plainType, badRequest, false),
    post("Boolean", "true", 400, plainType, badRequest, false),
    post("AllAsText", "{\"Action\":\"status\",\"All\":\"yes\"}", 400, plainType, badRequest, false),
    post("IdAsNumber", "{\"Action\":\"cancel\",\"ID\":5}", 400, plainType, badRequest, false),
    post("ActionAsNumber", "{\"Action\":1}", 400, plainType, badRequest, false),
    post("ActionAsObject", "{\"Action\":{}}", 400, plainType, badRequest, false),
    post("UsernameAsBool", "{\"Username\":true}", 400, plainType, badRequest, false),
    post("PasswordAsArray", "{\"Password\":[]}", 400, plainType, badRequest, false),
    post("InvalidUtf8", "{\"Action\":\"st\xff\"}", 400, plainType, badRequest, false),
    post("Null", "null", 200, jsonType, invalid, true),
    post("EmptyObject", "{}", 200, jsonType, invalid, true),
    post("EmptyAction", "{\"Action\":\"\"}", 200, jsonType, invalid, true),
    post("UnknownAction", "{\"Action\":\"dance\"}", 200, jsonType, invalid, true),
    post("ActionOtherCase", "{\"Action\":\"Status\"}", 200, jsonType, invalid, true),
    post("Status", "{\"Action\":\"status\"}", 200, jsonType, statusReply, false),
    post("KeyLowerCase", "{\"action\":\"status\"}", 200, jsonType, statusReply, false),
    post("KeyUpperCase", "{\"ACTION\":\"status\"}", 200, jsonType, statusReply, false),
    post("UnknownKeysIgnored",
         "{\"x\":[1,{\"Action\":\"exit\"}],\"Action\":\"status\",\"y\":{\"ID\":2},\"z\":1.5}", 200,
         jsonType, statusReply, false),
    post("NullsLeaveFields", "{\"ID\":null,\"All\":null,\"Action\":\"status\",\"action\":null}",
         200, jsonType, statusReply, false),
    post("LaterKeyWins", "{\"Action\":\"status\",\"action\":\"exit\",\"Action\":\"status\"}", 200,
         jsonType, statusReply, false),
    post("AllAsBool", "{\"Action\":\"status\",\"All\":true}", 200, jsonType, statusReply, false),
    post("SecondObjectIgnored", "{\"Action\":\"status\"}{\"Action\":\"exit\"}", 200, jsonType,
         statusReply, false),
    post("TrailingTextIgnored", "{\"Action\":\"status\"} and then some", 200, jsonType, statusReply,
         false),
    post("LeadingSpace", " \n{\"Action\":\"status\"}", 200, jsonType, statusReply, false),
    {"ChunkedBody", "POST", "{path}", "{host}", with(json, {{"Transfer-Encoding", "chunked"}}),
     "5\r\n{\"Act\r\nf\r\nion\":\"status\"}\n\r\n0\r\n\r\n", 200, jsonType, statusReply, false,
     true},
    // The actions of dispatch itself.
    post("CancelUnknown", "{\"Action\":\"cancel\",\"ID\":\"0123456789abcdef0123456789abcdef\"}",
         200, jsonType, ok, true),
    post("CancelAnyText", "{\"Action\":\"cancel\",\"ID\":\"../x\"}", 200, jsonType, ok, true),
    post("ExitIdle", "{\"Action\":\"exit\"}", 200, jsonType, ok, true),
};

std::string fill(std::string s, const localTool& t) {
  auto replace = [&s](std::string_view key, const std::string& value) {
    for (std::size_t at; (at = s.find(key)) != std::string::npos;)
      s.replace(at, key.size(), value);
  };
  std::string open = t.path().substr(0, t.path().size() - 1);
  replace("{path-open}", open);
  replace("{path}", t.path());
  replace("{origin}", t.origin());
  replace("{host}", t.host());
  replace("{port}", std::to_string(t.port()));
  return s;
}

class gateTable : public ::testing::TestWithParam<gateCase> {};

TEST_P(gateTable, answersExactly) {
  const gateCase& c = GetParam();
  localTool t;
  auto past = std::chrono::steady_clock::now() - std::chrono::hours(1);
  {
    std::lock_guard lock(t.tool().mu);
    t.tool().touched = past;
  }

  std::string bytes;
  std::optional<std::string> host;
  if (c.host)
    host = fill(*c.host, t);
  headerList headers;
  for (const auto& [n, v] : c.headers)
    headers.emplace_back(n, fill(v, t));
  if (c.framed) {
    bytes = requestBytes(c.method, fill(c.target, t), host, headers) + c.body;
  } else {
    bytes = requestBytes(c.method, fill(c.target, t), host, headers, c.body);
  }

  auto reply = roundTrip(t.port(), bytes, std::chrono::seconds(5), c.method == "HEAD");
  ASSERT_TRUE(reply) << "no reply";
  EXPECT_EQ(reply->status, c.status);
  EXPECT_EQ(reply->header("Cache-Control"), "no-store");
  EXPECT_EQ(reply->header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(reply->header("Content-Security-Policy"),
            "default-src 'none'; connect-src 'self'; style-src 'unsafe-inline'; "
            "script-src 'unsafe-inline'; frame-ancestors 'none'; form-action 'none'; "
            "base-uri 'none'");
  EXPECT_EQ(reply->header("X-Content-Type-Options"), "nosniff");
  for (const char* once : {"Cache-Control", "Referrer-Policy", "Content-Security-Policy",
                           "X-Content-Type-Options", "Content-Type"}) {
    EXPECT_EQ(reply->count(once), 1u) << once;
  }
  EXPECT_EQ(reply->header("Content-Type"), c.contentType);
  if (c.replyBody == page) {
    EXPECT_TRUE(reply->body == pageDocument()) << "the page differs";
  } else {
    EXPECT_EQ(reply->body, c.replyBody);
  }

  std::lock_guard lock(t.tool().mu);
  EXPECT_EQ(t.tool().touched != past, c.touches);
}

INSTANTIATE_TEST_SUITE_P(requests, gateTable, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace campus::testing
