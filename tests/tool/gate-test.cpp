// The gate's two verdicts as pure functions: a table of parsed requests, each on a fresh app
// record, its head judged, its body decoded and judged, run through dispatch when admitted, and
// checked for status, headers, body bytes and whether it counted as user activity; then each
// verdict on its own. The decoding of bodies as browsers write them follows.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/context.h"
#include "support/small-stack.h"
#include "tool/dispatch.h"
#include "tool/gate.h"
#include "tool/launch.h"

namespace campus {
// Declared here by hand, so the name, namespace and return type must stay in step with the
// definition or the test no longer links.
std::string_view pageDocument();
}

namespace campus::testing {
namespace {

using headerList = std::vector<std::pair<std::string, std::string>>;

constexpr const char* pageType = "text/html; charset=utf-8";
constexpr const char* plainType = "text/plain; charset=utf-8";
constexpr const char* jsonType = "application/json";
// A marker, not a body: answersExactly sees this text in replyBody and compares the reply with
// pageDocument() instead.
constexpr const char* page = "{page}";
constexpr const char* notFound = "404 page not found\n";
// Compared byte for byte, final newline included. Its length in bytes, not in characters, is also
// what the HEAD case expects as the declared length.
constexpr const char* forbidden = "禁止访问\n";
constexpr const char* badRequest = "参数错误\n";
constexpr const char* invalid = "{\"error\":\"操作无效\"}\n";
// What status gives on an app straight from freshApp: the directory name passed there, no items
// and not signed in. A change to freshApp's arguments may have to be repeated here.
constexpr const char* statusReply = "{\"dir\":\"downloads\",\"items\":{},\"signed\":false}\n";
constexpr const char* ok = "{\"ok\":true}\n";

// The rows and post() fill this by position, so a new field belongs at the end with a default. Put
// elsewhere, it would shift the values of the rows that follow the old order.
struct gateCase {
  const char* name;
  std::string method;
  std::string target;               // {path} stands for the access path
  std::optional<std::string> host;  // {host} for 127.0.0.1:<port>, {port} for the port
  // Order matters, since the test keeps the first Origin and the first Content-Type. A Host entry
  // here comes on top of the host field, which is how the TwoHosts rows reach a count of two.
  headerList headers;               // {origin} for http://127.0.0.1:<port>
  std::string body;
  int status;
  const char* contentType;
  std::string replyBody;  // {page} for the page document
  bool touches = false;   // counts as a user action
  bool plain = false;     // a malformed request's reply: no protective headers, then a close
};

// GoogleTest finds this overload through the argument's namespace and prints the row's name in
// failure messages. Without it, the struct would be shown as raw bytes.
void PrintTo(const gateCase& c, std::ostream* os) {
  *os << c.name;
}

// Must stay above cases, which copies it while being initialised: namespace-scope objects of one
// source file are built in the order they are defined.
const headerList json = {{"Origin", "{origin}"}, {"Content-Type", "application/json"}};

// Appends more after base, so the entries of base stay first. In SecondOriginWrong the good Origin
// of json therefore comes before the bad one and is the one the gate sees.
headerList with(headerList base, headerList more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// Builds a row whose head passes the head verdict, so that its outcome depends on the body alone.
// The plain field keeps its default of false.
gateCase post(const char* name, std::string body, int status, const char* type, std::string reply,
              bool touches) {
  return {name,   "POST", "{path}",         "{host}", json, std::move(body),
          status, type,   std::move(reply), touches};
}

// Arrays nested depth deep.
std::string nested(std::size_t depth) {
  // The text is twice depth long: nested(2) is [[]], and nested(4080) takes 8,160 bytes. With the
  // 24 bytes DeepNesting puts around it, that body has 8,184 bytes, just within the 8,192 that
  // Exactly8192 shows to be accepted.
  return std::string(depth, '[') + std::string(depth, ']');
}

// {"Action":"status","Pad":"xxx..."} of exactly size bytes.
std::string paddedStatus(std::size_t size) {
  std::string head = R"({"Action":"status","Pad":")";
  std::string tail = R"("})";
  // The fixed parts take 26 and 2 bytes, so size 8192 gets 8,164 padding characters. A size below
  // 28 would wrap the unsigned subtraction and ask for an enormous string.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Refused requests never count as user activity. Of the bodies that decode, status leaves the
// activity time alone, while cancel, exit and even an unknown or absent action move it.
// Exactly8192 and EndsAtByte8193 differ by one padding byte and mark the two sides of the size
// limit. SecondObjectIgnored and TrailingTextIgnored pin that decoding stops at the end of the
// first object: what follows neither spoils the request nor runs as a second action.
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
    {"TwoHosts",
     "GET",
     "{path}",
     "{host}",
     {{"Host", "{host}"}},
     "",
     400,
     plainType,
     "400 Bad Request",
     false,
     true},
    {"TwoHostsOneWrong",
     "GET",
     "{path}",
     "{host}",
     {{"Host", "localhost:{port}"}},
     "",
     400,
     plainType,
     "400 Bad Request",
     false,
     true},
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
    post("LoneHighSurrogate", "{\"Action\":\"status\",\"Search\":\"\\ud83d\"}", 200, jsonType,
         statusReply, false),
    post("LoneLowSurrogateInKey", "{\"\\udc00\":1,\"Action\":\"status\"}", 200, jsonType,
         statusReply, false),
    post("SurrogatePair", "{\"Action\":\"status\",\"Search\":\"\\ud83d\\ude00\"}", 200, jsonType,
         statusReply, false),
    post("BadEscape", "{\"Action\":\"status\",\"Search\":\"\\x\"}", 400, plainType, badRequest,
         false),
    post("ShortUnicodeEscape", "{\"Action\":\"status\",\"Search\":\"\\ud83\"}", 400, plainType,
         badRequest, false),
    post("InvalidUtf8Nested", "{\"Action\":\"status\",\"x\":[\"\xc0\xaf\"]}", 400, plainType,
         badRequest, false),
    post("MalformedNested", "{\"Action\":\"status\",\"x\":[[1,]]}", 400, plainType, badRequest,
         false),
    post("UnbalancedNested", "{\"Action\":\"status\",\"x\":[[1}]}", 400, plainType, badRequest,
         false),
    post("DeepNesting", "{\"Action\":\"status\",\"x\":" + nested(4080) + "}", 200, jsonType,
         statusReply, false),
    post("DeepNestingCutShort", "{\"Action\":\"status\",\"x\":" + std::string(4000, '[') + "}", 400,
         plainType, badRequest, false),
    post("Exactly8192", paddedStatus(8192), 200, jsonType, statusReply, false),
    post("EndsAtByte8193", paddedStatus(8193), 400, plainType, badRequest, false),
    post("SecondObjectIgnored", "{\"Action\":\"status\"}{\"Action\":\"exit\"}", 200, jsonType,
         statusReply, false),
    post("TrailingTextIgnored", "{\"Action\":\"status\"} and then some", 200, jsonType, statusReply,
         false),
    post("LeadingSpace", " \n{\"Action\":\"status\"}", 200, jsonType, statusReply, false),
    // The actions of dispatch itself.
    post("CancelUnknown", "{\"Action\":\"cancel\",\"ID\":\"0123456789abcdef0123456789abcdef\"}",
         200, jsonType, ok, true),
    post("CancelAnyText", "{\"Action\":\"cancel\",\"ID\":\"../x\"}", 200, jsonType, ok, true),
    post("ExitIdle", "{\"Action\":\"exit\"}", 200, jsonType, ok, true),
};

// Serves here only as text, in the app's host and in the {port} placeholder.
constexpr std::uint16_t port = 43210;

// The access path comes from accessPath() and is not known in advance, which is why the rows name
// it by placeholder and fill() reads it back from the record.
std::unique_ptr<app> freshApp() {
  return std::make_unique<app>("127.0.0.1:" + std::to_string(port), accessPath(), "downloads",
                               nullptr, deployment{}, tuning{});
}

std::string fill(std::string s, const app& a) {
  auto replace = [&s](std::string_view key, const std::string& value) {
    // The search restarts at the front after a replacement, so repeated keys are handled too. A
    // value that contained its own key would keep this loop running forever.
    for (std::size_t at; (at = s.find(key)) != std::string::npos;)
      s.replace(at, key.size(), value);
  };
  // The access path less its last character, the slash. PathWithoutFinalSlash requests just this
  // and gets 404, while PageEscapedSlash adds %2F to it and gets the page. The braces are part of
  // the keys, so {path} does not match inside {path-open}.
  std::string open = a.path.substr(0, a.path.size() - 1);
  replace("{path-open}", open);
  replace("{path}", a.path);
  replace("{origin}", "http://" + a.host);
  replace("{host}", a.host);
  replace("{port}", std::to_string(port));
  return s;
}

// The reply the server would write for one request whose whole body has arrived.
gate::response answer(app& a, const gate::request& head, std::string_view body) {
  gate::headVerdict onHead = gate::judgeHead(a, head);
  // A refusal on the head ends the request here, and the body is never given to a decoder. That is
  // why WrongHostPost can carry an exit action and still leave the app untouched.
  if (onHead.answer)
    return *onHead.answer;
  EXPECT_EQ(onHead.bodyAllowance, gate::bodyLimit);
  gate::actionDecoder decoder;
  // A decoder still wanting bytes has to be told that none will come, which turns a cut-off body
  // such as Truncated into a refusal. One that has already decided needs no finish().
  if (decoder.feed(body) == gate::actionDecoder::stage::wanting)
    decoder.finish();
  gate::bodyVerdict onBody = gate::judgeBody(head, decoder);
  if (onBody.answer)
    return *onBody.answer;
  context request;
  gate::response out;
  // The callback writes into the local out, which is returned right after the call. The reply must
  // therefore arrive before dispatch returns, and the callback must not be kept for later use.
  dispatch(a, onBody.action, request,
           [&](std::string_view json) { out = gate::actionResponse(head, json); });
  return out;
}

class gateTable : public ::testing::TestWithParam<gateCase> {};

TEST_P(gateTable, answersExactly) {
  const gateCase& c = GetParam();
  auto a = freshApp();
  // An hour back, so that an activity time set while the request runs cannot equal this starting
  // value. The last check of the test relies on the difference.
  auto past = std::chrono::steady_clock::now() - std::chrono::hours(1);
  a->lock().touch(past);

  // The request as the server's parser hands it over: the first of each header.
  std::vector<std::string> hosts;
  // Collects the Host values, because the gate is given their number as well as the first one:
  // none for HostMissing, two for TwoHosts.
  if (c.host)
    hosts.push_back(fill(*c.host, *a));
  std::optional<std::string> origin, type;
  for (const auto& [n, v] : c.headers) {
    if (n == "Host")
      hosts.push_back(fill(v, *a));
    // The check for an empty origin keeps the first value and drops later ones. FirstOriginWrong
    // is refused for this reason although a correct Origin follows.
    if (n == "Origin" && !origin)
      origin = fill(v, *a);
    if (n == "Content-Type" && !type)
      type = fill(v, *a);
  }
  // An absent header reaches the gate as empty text, the same as a header sent with no value.
  // NoOrigin and TypeMissing go this way.
  origin = origin.value_or("");
  type = type.value_or("");
  std::string target = fill(c.target, *a);
  // Built only after hosts is complete, since a later push_back could move the strings and leave
  // the view of hosts[0] dangling. The view is empty when there is no Host, because hosts[0] would
  // then not exist.
  gate::request head{c.method,     target,
                     hosts.size(), hosts.empty() ? std::string_view() : std::string_view(hosts[0]),
                     *origin,      *type};

  gate::response reply = answer(*a, head, c.body);
  EXPECT_EQ(reply.status, c.status);
  // Copied into plain string pairs so that the comparison below covers names, values, order and
  // number at once. An extra header fails the test just as a lacking one does.
  std::vector<std::pair<std::string, std::string>> headers(reply.headers.begin(),
                                                           reply.headers.end());
  std::vector<std::pair<std::string, std::string>> expected;
  if (!c.plain) {
    // The protective headers in the order the reply must carry them. Content-Type is appended
    // after them, and for a plain row it is the only header expected.
    expected = {{"Cache-Control", "no-store"},
                {"Referrer-Policy", "no-referrer"},
                {"Content-Security-Policy",
                 "default-src 'none'; connect-src 'self'; style-src 'unsafe-inline'; "
                 "script-src 'unsafe-inline'; frame-ancestors 'none'; form-action 'none'; "
                 "base-uri 'none'"},
                {"X-Content-Type-Options", "nosniff"}};
  }
  expected.emplace_back("Content-Type", c.contentType);
  EXPECT_EQ(headers, expected);
  // A malformed request's reply ends its connection, and so does the not-found reply: its
  // peer does not know the access path.
  EXPECT_EQ(reply.close, c.plain || c.status == 404);
  if (c.replyBody == page) {
    // Compared inside EXPECT_TRUE so that a mismatch prints one short line and not two copies of
    // the page.
    EXPECT_TRUE(reply.body == pageDocument()) << "the page differs";
  } else {
    EXPECT_EQ(reply.body, c.replyBody);
  }
  // A reply to HEAD declares the length of the body it leaves out.
  if (c.method == "HEAD") {
    // Uses the length of the forbidden text because the table's only HEAD row is a 403. A HEAD row
    // with another status would need its own expected length.
    EXPECT_EQ(reply.length, std::string_view(forbidden).size());
  } else {
    EXPECT_EQ(reply.length, reply.body.size());
  }
  // Any change of the activity time counts as a touch, so a row with touches false demands that
  // the time set at the start is still there.
  EXPECT_EQ(a->lock().touched() != past, c.touches);
}

// The row's name becomes the last part of the test's name, as in
// requests/gateTable.answersExactly/PageServed. GoogleTest accepts only letters, digits and
// underscores there, and no two rows may share a name.
INSTANTIATE_TEST_SUITE_P(requests, gateTable, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The head alone decides whether a body is read: a closed or signed-in app changes nothing, and
// the verdict names the allowance the server reads at most.
TEST(gateVerdicts, theHeadVerdictReadsOnlyTheHead) {
  auto a = freshApp();
  std::string target = fill("{path}", *a), origin = fill("{origin}", *a);
  gate::request post{"POST", target, 1, a->host, origin, jsonType};
  // Differs from post in the method alone, so the 403 below can only come from the method, not
  // from the origin or the content type.
  gate::request head{"HEAD", target, 1, a->host, origin, jsonType};
  // Both rounds use the same app and nothing reopens it, so the open state has to be tested first.
  for (bool closed : {false, true}) {
    if (closed)
      a->lock().close();
    gate::headVerdict admitted = gate::judgeHead(*a, post);
    EXPECT_FALSE(admitted.answer) << "closed " << closed;
    EXPECT_EQ(admitted.bodyAllowance, gate::bodyLimit);
    gate::headVerdict refused = gate::judgeHead(*a, head);
    // Must be an ASSERT, since the next lines dereference the optional, which is undefined when it
    // is empty.
    ASSERT_TRUE(refused.answer);
    EXPECT_EQ(refused.answer->status, 403u);
    EXPECT_TRUE(refused.answer->body.empty());
  }
}

// The body verdict on each state a decoder can end in: only a decoded action passes, and a body
// cut short is refused as a malformed one is.
TEST(gateVerdicts, theBodyVerdictPassesOnlyADecodedAction) {
  // judgeBody takes no app, so the host, path and origin here need not belong to one.
  gate::request post{"POST", "/x/", 1, "127.0.0.1:1", "http://127.0.0.1:1", jsonType};
  gate::actionDecoder decoded, refused, cutShort;
  // Reaches the decoded state without finish(): the closing brace completes the object, and
  // judgeBody passes it as it stands.
  decoded.feed(R"({"Action":"cancel","ID":"abc"})");
  refused.feed("[");
  refused.finish();
  cutShort.feed(R"({"Action":"sta)");
  cutShort.abandon();
  // Left without finish() or abandon(), so it is judged while still waiting for bytes. Even then
  // the verdict has to be a 400 and not an action with half its fields.
  gate::actionDecoder wanting;
  wanting.feed(R"({"Action")");

  gate::bodyVerdict pass = gate::judgeBody(post, decoded);
  EXPECT_FALSE(pass.answer);
  EXPECT_EQ(pass.action.Action, "cancel");
  EXPECT_EQ(pass.action.ID, "abc");
  for (const gate::actionDecoder* d : {&refused, &cutShort, &wanting}) {
    gate::bodyVerdict v = gate::judgeBody(post, *d);
    ASSERT_TRUE(v.answer);
    EXPECT_EQ(v.answer->status, 400u);
    EXPECT_EQ(v.answer->body, badRequest);
  }
}

struct decodeCase {
  const char* name;
  std::string search;    // the Search field as the page's JSON.stringify wrote it
  std::string expected;  // what the field then holds
};

void PrintTo(const decodeCase& c, std::ostream* os) {
  *os << c.name;
}

class bodyDecoding : public ::testing::TestWithParam<decodeCase> {};

const std::string replacement = "\xEF\xBF\xBD";   // U+FFFD
// The pair combines as 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, where 0x3D and 0x200 are the
// offsets of d83d from D800 and of de00 from DC00.
const std::string grinning = "\xF0\x9F\x98\x80";  // U+1F600, escaped as \ud83d\ude00

TEST_P(bodyDecoding, takesLoneSurrogatesAsTheReplacementCharacter) {
  const decodeCase& c = GetParam();
  std::string body = R"({"Action":"list","Search":")" + c.search + R"("})";
  // All at once, and byte by byte as a slow connection delivers it.
  for (std::size_t piece : {body.size(), std::size_t{1}}) {
    gate::actionDecoder d;
    for (std::size_t at = 0; at < body.size(); at += piece)
      d.feed(std::string_view(body).substr(at, piece));
    // Called even if the object is already complete. The check below thus also pins that finish()
    // leaves a decoded result as it is.
    d.finish();
    ASSERT_EQ(d.current(), gate::actionDecoder::stage::decoded) << "in pieces of " << piece;
    EXPECT_EQ(d.request().Search, c.expected) << "in pieces of " << piece;
    EXPECT_EQ(d.request().Action, "list");
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(searches, bodyDecoding, ::testing::Values(
    decodeCase{"LoneHigh",                   "\\ud83d",               replacement},
    decodeCase{"LoneHighThenText",           "a\\ud83db",             "a" + replacement + "b"},
    decodeCase{"LoneLow",                    "\\ude00x",              replacement + "x"},
    decodeCase{"Pair",                       "\\ud83d\\ude00",        grinning},
    decodeCase{"PairInCapitals",             "\\uD83D\\uDE00",        grinning},
    decodeCase{"HighThenOtherEscape",        "\\ud83d\\n",            replacement + "\n"},
    decodeCase{"HighThenPair",               "\\ud83d\\ud83d\\ude00", replacement + grinning},
    decodeCase{"PairThenLow",                "\\ud83d\\ude00\\ude00", grinning + replacement},
    decodeCase{"TwoHighs",                   "\\ud83d\\ud83d",        replacement + replacement},
    decodeCase{"HighThenUtf8",               "\\ud83d\xE4\xB8\x8B",   replacement + "\xE4\xB8\x8B"},
    decodeCase{"EscapedBackslashIsNoEscape", "\\\\ud83d",             "\\ud83d"},
    decodeCase{"OtherEscapes",               "\\u00e9\\t\\/",         "\xC3\xA9\t/"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(bodyDecoding, nestingNeedsLittleStack) {
  // 4,080 levels of arrays, and 1,100 of objects, within the body limit: a parser that
  // recursed for each would need about 1 MiB of stack for them.
  std::string objects;
  // Each level adds five bytes here and one closing brace below, so the finished body has 24 +
  // 5,500 + 1 + 1,100 = 6,625 bytes and stays within the limit.
  for (int i = 0; i < 1100; ++i)
    objects += R"({"a":)";
  objects += "1" + std::string(1100, '}');
  // Built before the small stack is entered, so that only the decoding runs on it. The third body
  // fills the whole limit with opening brackets and must be refused without running out of stack.
  std::vector<std::string> bodies = {R"({"Action":"status","x":)" + nested(4080) + "}",
                                     R"({"Action":"status","x":)" + objects + "}",
                                     std::string(8192, '[')};
  std::vector<gate::actionDecoder::stage> states;
  // 256 KiB is about a quarter of what the recursion described above would need, so a decoder that
  // recursed for each level would not get through.
  ASSERT_TRUE(onSmallStack(256 * 1024, [&] {
    for (const std::string& body : bodies) {
      gate::actionDecoder d;
      if (d.feed(body) == gate::actionDecoder::stage::wanting)
        d.finish();
      states.push_back(d.current());
    }
  }));
  using st = gate::actionDecoder::stage;
  // The order follows bodies: the nested arrays and objects decode, the run of brackets does not.
  EXPECT_EQ(states, (std::vector<st>{st::decoded, st::decoded, st::refused}));
}

}  // namespace
}  // namespace campus::testing
