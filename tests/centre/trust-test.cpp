// Trust and transport failures of the centre connection: which certificates are accepted, and
// that every failure without a reply becomes "tls" or "network" as it should.

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <thread>

#include "centre/session.h"
#include "centre/transport-error.h"
#include "support/centre-url.h"
#include "support/fake-centre.h"
#include "support/test-pki.h"

namespace {

namespace ct = campus::testing;
using campus::problemKind;
using namespace std::chrono_literals;

// The sentences are compared as whole strings with what the program reports, so a change of its
// wording must be repeated here. This one belongs to problemKind::tls: the table of certificates,
// the safeguards and transportError itself are all held to it.
const std::string tlsSentence = "证书校验未通过。请核对系统时间和工具版本，已停止连接。";
// The counterpart for problemKind::network, checked for a server with too old a TLS version and
// for the four failures at the end that do not concern the certificate.
const std::string networkSentence = "网络连接中断，请确认已连接校园网。";

// Sends both the web port and the result port to the one test server, so a session's centre call
// and its node client meet the same certificate. The ca given here is the root the session is to
// trust. The server must still be running, since its address and port are read now.
campus::deployment pointingAt(const ct::httpsServer& server, const std::string& ca) {
  campus::deployment d;
  d.centreAddress = server.address();
  d.centreCA = ca;
  d.webPort = server.port();
  d.resultPort = server.port();
  d.nodeAddresses = ct::fakeNodes();
  return d;
}

// The body is what an accepted call must return, so a success proves that this handler answered.
void answerOk(const ct::recordedRequest&, ct::connection& c) {
  c.respond(200, {}, "trusted");
}

// One row pairs what the server presents with what the client trusts. It holds functions instead
// of PEM texts, so a row asks ct::pki() for its certificates only when a test body runs, not while
// the table is built.
struct certCase {
  const char* name;
  // Called for both the certificate and its key, which must come from the same pair for the server
  // to use them.
  const ct::pemPair& (*serverCert)();
  // For the self-signed rows this gives the server's own certificate, so root and server
  // certificate are one and the same.
  const std::string& (*trustedRoot)();
  bool accepted;
};

// Both tests below are instantiated from the same table, so a new row checks the centre call and
// the node client alike.
class trustCertificate : public ::testing::TestWithParam<certCase> {};

// Makes a whole session call for each row. A refusal must come back as a tls problem that is not
// to be retried, in contrast to the network failures further down, which are.
TEST_P(trustCertificate, onlyTheBuiltInAuthorityForThisAddressInItsValidity) {
  const certCase& c = GetParam();
  ct::httpsServer server({.certPem = c.serverCert().cert, .keyPem = c.serverCert().key}, answerOk);
  auto s = campus::newSession(pointingAt(server, c.trustedRoot()));
  campus::context ctx;
  auto got = s->call(ctx, {"GET", campus::testing::centreURL(*s, server.port(), "/x")});
  if (c.accepted) {
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got.value(), "trusted");
    return;
  }
  // Stops here if the call succeeded, because error() is read next.
  ASSERT_FALSE(got);
  const campus::problem* p = got.error().asProblem();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Kind, problemKind::tls);
  EXPECT_FALSE(p->Retry);
  EXPECT_EQ(p->Message, tlsSentence);
  // The right error alone would not show when the check was made. An empty list shows that the
  // handshake was given up before the request was sent.
  EXPECT_TRUE(server.requests().empty()) << "a request went out over an untrusted connection";
}

// The result machines' client trusts exactly as the centre's does.
TEST_P(trustCertificate, theResultMachinesClientTrustsTheSame) {
  // Drives s->node directly, without call(), so the outcome is a raw exchangeResult and not a
  // problem.
  const certCase& c = GetParam();
  ct::httpsServer server({.certPem = c.serverCert().cert, .keyPem = c.serverCert().key}, answerOk);
  auto s = campus::newSession(pointingAt(server, c.trustedRoot()));
  campus::context ctx;
  campus::http::request r;
  r.url = server.url("/result/x");
  campus::http::exchangeResult x = s->node.exchange(ctx, r, {});
  if (c.accepted) {
    EXPECT_EQ(x.how, campus::http::exchangeResult::ending::complete) << x.detail;
    return;
  }
  // The reason in x.why is looked at only once the exchange is known to have ended in the
  // transport.
  ASSERT_EQ(x.how, campus::http::exchangeResult::ending::transport);
  EXPECT_EQ(x.why, campus::http::transportFailure::certificate) << x.detail;
  // Closes the gap to the test above: the raw reason, put through transportError, gives the same
  // kind that call() reports.
  EXPECT_EQ(campus::transportError(x.why).Kind, problemKind::tls);
  EXPECT_TRUE(server.requests().empty()) << "a request went out over an untrusted connection";
}

// This and the functions after it share one signature so that the table can name each by its
// address. They hand out references into ct::pki() and copy nothing.
const ct::pemPair& leaf() {
  return ct::pki().leaf;
}
// Appears in two rows, refused under testRoot and accepted under otherRoot. The second shows that
// the refusal is due to the root and not to some other defect of the certificate.
const ct::pemPair& foreign() {
  return ct::pki().foreignLeaf;
}
const ct::pemPair& expired() {
  return ct::pki().expiredLeaf;
}
const ct::pemPair& otherAddress() {
  return ct::pki().otherAddressLeaf;
}
const ct::pemPair& commonNameOnly() {
  return ct::pki().commonNameLeaf;
}
const ct::pemPair& webServer() {
  return ct::pki().webServerLeaf;
}
const ct::pemPair& bare() {
  return ct::pki().bareLeaf;
}
const ct::pemPair& clientOnly() {
  return ct::pki().clientLeaf;
}
// Refused as the server's own certificate, while mintedByAuthority is accepted under the same
// root.
const ct::pemPair& authorityAsServer() {
  return ct::pki().authorityLeaf;
}
const ct::pemPair& authorityWithoutUsageAsServer() {
  return ct::pki().authorityWithoutUsageLeaf;
}
const ct::pemPair& throughIntermediate() {
  return ct::pki().throughIntermediate;
}
const ct::pemPair& mintedByAuthority() {
  return ct::pki().mintedByAuthorityLeaf;
}
const ct::pemPair& mintedByAuthorityWithoutUsage() {
  return ct::pki().mintedByAuthorityWithoutUsageLeaf;
}
const ct::pemPair& throughIntermediateWithAddresses() {
  return ct::pki().throughIntermediateWithAddresses;
}
const ct::pemPair& selfSigned() {
  return ct::pki().selfSigned;
}
// Refused even when it is itself the trusted root: being built in does not excuse a certificate
// from naming the address.
const ct::pemPair& selfSignedOtherAddress() {
  return ct::pki().selfSignedOtherAddress;
}
const ct::pemPair& selfSignedStyleBelowTheRoot() {
  return ct::pki().selfSignedStyleLeaf;
}
// The very certificate that selfSigned serves. With it as the root that server is accepted, while
// with testRoot it is refused.
const std::string& selfSignedAsRoot() {
  return ct::pki().selfSigned.cert;
}
const std::string& selfSignedOtherAddressAsRoot() {
  return ct::pki().selfSignedOtherAddress.cert;
}
const std::string& testRoot() {
  return ct::pki().ca.cert;
}
const std::string& otherRoot() {
  return ct::pki().otherCa.cert;
}

// An authority is refused only as the server's own certificate, unless it is the built-in root
// itself; what an authority above the server names does not matter.
// clang-format off
INSTANTIATE_TEST_SUITE_P(certificates, trustCertificate, ::testing::Values(
    certCase{"issued_by_the_root",                 &leaf,           &testRoot,  true},
    certCase{"issued_by_another_root",             &foreign,        &testRoot,  false},
    certCase{"expired",                            &expired,        &testRoot,  false},
    certCase{"for_another_address",                &otherAddress,   &testRoot,  false},
    certCase{"address_only_as_common_name",        &commonNameOnly, &testRoot,  false},
    certCase{"good_leaf_but_other_root_trusted",   &leaf,           &otherRoot, false},
    certCase{"foreign_leaf_with_its_root_trusted", &foreign,        &otherRoot, true},
    certCase{"web_server_style_leaf",              &webServer,      &testRoot,  true},
    certCase{"leaf_with_addresses_alone",          &bare,           &testRoot,  true},
    certCase{"through_an_intermediate_authority",  &throughIntermediate, &testRoot, true},
    certCase{"through_an_intermediate_naming_addresses", &throughIntermediateWithAddresses, &testRoot, true},
    certCase{"for_clients_only",                   &clientOnly,     &testRoot,  false},
    certCase{"authority_as_server",                &authorityAsServer, &testRoot, false},
    certCase{"authority_without_usage_as_server",  &authorityWithoutUsageAsServer, &testRoot, false},
    certCase{"minted_by_a_servers_authority",      &mintedByAuthority, &testRoot, true},
    certCase{"minted_by_a_servers_bare_authority", &mintedByAuthorityWithoutUsage, &testRoot, true},
    certCase{"self_signed_and_built_in",           &selfSigned,     &selfSignedAsRoot, true},
    certCase{"self_signed_for_another_address",    &selfSignedOtherAddress, &selfSignedOtherAddressAsRoot, false},
    certCase{"self_signed_but_another_built_in",   &selfSigned,     &testRoot,  false},
    certCase{"other_self_signed_built_in",         &leaf,           &selfSignedAsRoot, false},
    certCase{"self_signed_style_below_the_root",   &selfSignedStyleBelowTheRoot, &testRoot, false}),
    [](const ::testing::TestParamInfo<certCase>& info) { return info.param.name; });
// clang-format on

// Says that one safeguard did not take, as a libcurl built without it would answer.
class withoutOne final : public campus::http::safeguardCheck {
 public:
  explicit withoutOne(campus::http::safeguard missing) : missing_(missing) {}
  // Can turn a yes into a no but not the reverse. With verifyPeer missing, holds(verifyPeer, true)
  // is false and holds(verifyHost, true) is true, while holds(verifyHost, false) stays false
  // because libcurl's own answer still counts.
  bool holds(campus::http::safeguard which, bool curlTookIt) const override {
    return curlTookIt && which != missing_;
  }

 private:
  campus::http::safeguard missing_;
};

// One row for each safeguard that is made to fail by itself, so that no other failing check can
// account for the refusal.
struct safeguardCase {
  const char* name;
  campus::http::safeguard missing;
};

class safeguardNotTaken : public ::testing::TestWithParam<safeguardCase> {};

// The first client is told that one safeguard is missing and must refuse. The second uses the same
// server, root and request without that check, which proves that nothing else stood in the way.
TEST_P(safeguardNotTaken, refusesWithTheCertificateTextAndConnectsNowhere) {
  namespace http = campus::http;
  ct::httpsServer server({}, answerOk);
  http::request r;
  r.url = server.url("/x");
  campus::context ctx;
  // Declared before the client built with it, so it is destroyed after that client.
  const withoutOne check(GetParam().missing);
  http::client refusing(http::makeTransport({.caPem = testRoot()}, check), std::nullopt);
  http::exchangeResult x = refusing.exchange(ctx, r, {});
  EXPECT_EQ(x.how, http::exchangeResult::ending::transport);
  // A missing safeguard has no failure of its own: it is reported as a certificate failure and so
  // gets the tls sentence.
  EXPECT_EQ(x.why, http::transportFailure::certificate) << x.detail;
  EXPECT_EQ(campus::transportError(x.why).Message, tlsSentence);
  // Stricter than an empty request list, since even a bare connection would count. It has to be
  // checked before the trusting client connects to the same server.
  EXPECT_EQ(server.acceptedConnections(), 0u);
  // The same exchange with libcurl's own answers goes through.
  http::client trusting(http::makeTransport({.caPem = testRoot()}), std::nullopt);
  EXPECT_EQ(trusting.exchange(ctx, r, {}).how, http::exchangeResult::ending::complete);
  // The single request is the trusting client's, so the refusing one added none.
  EXPECT_EQ(server.requests().size(), 1u);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(safeguards, safeguardNotTaken, ::testing::Values(
    safeguardCase{"https_only",         campus::http::safeguard::httpsOnly},
    safeguardCase{"trusted_root",       campus::http::safeguard::trustedRoot},
    safeguardCase{"no_system_roots",    campus::http::safeguard::noSystemRoots},
    safeguardCase{"verify_peer",        campus::http::safeguard::verifyPeer},
    safeguardCase{"verify_host",        campus::http::safeguard::verifyHost},
    safeguardCase{"certificate_checks", campus::http::safeguard::certificateChecks},
    safeguardCase{"tls_floor",          campus::http::safeguard::tlsFloor},
    safeguardCase{"direct_only",        campus::http::safeguard::directOnly},
    safeguardCase{"no_redirects",       campus::http::safeguard::noRedirects}),
    [](const ::testing::TestParamInfo<safeguardCase>& info) { return info.param.name; });
// clang-format on

TEST(trustTransport, serverBelowTlsOneTwoIsANetworkFailure) {
  // Fails in the handshake like a bad certificate, but over the protocol version, so it must be
  // reported as network and may be retried.
  ct::httpsServer old(ct::tls11Only(), answerOk);
  auto s = campus::newSession(pointingAt(old, testRoot()));
  campus::context ctx;
  auto got = s->call(ctx, {"GET", campus::testing::centreURL(*s, old.port(), "/x")});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().asProblem()->Kind, problemKind::network);
  EXPECT_TRUE(got.error().retry());
  EXPECT_EQ(got.error().text(), networkSentence);
  old.stop();  // joins the connection threads, so the count is final
  // A lower bound, so the test does not depend on how often the client tries to connect.
  EXPECT_GE(old.failedHandshakes(), 1u);
  EXPECT_TRUE(old.requests().empty());
}

// A server that lets the client choose gets the suite that decrypts a download cheapest; one
// that speaks TLS 1.2 at most still gets a connection.
TEST(trustTransport, theClientPrefersAesOneTwentyEightAndStillSpeaksTlsOneTwo) {
  // Starts a fresh server and session for the given options and returns the suite the server
  // recorded for the first request. A failed call returns a marker text instead, since requests()
  // may then be empty and at(0) would throw.
  auto suiteOf = [](ct::serverOptions options) -> std::string {
    ct::httpsServer server(options, answerOk);
    auto s = campus::newSession(pointingAt(server, testRoot()));
    campus::context ctx;
    if (!s->call(ctx, {"GET", campus::testing::centreURL(*s, server.port(), "/x")}))
      return "no reply";
    return server.requests().at(0).tlsSuite;
  };
  EXPECT_EQ(suiteOf({}), "TLS_AES_128_GCM_SHA256");
  const std::string older = suiteOf({.maxTlsVersion = TLS1_2_VERSION});
  // Needed beside the next check, because "no reply" does not start with "TLS_" either and would
  // pass it.
  EXPECT_NE(older, "no reply");
  // OpenSSL's names for TLS 1.3 suites start with "TLS_" and its names for TLS 1.2 suites do not,
  // so the prefix tells which version was agreed.
  EXPECT_FALSE(older.starts_with("TLS_")) << older;  // a TLS 1.2 suite
}

// The deployment is taken while the server runs, and the server is stopped before the session is
// made. The call then goes to a port where the server no longer listens.
TEST(trustTransport, refusedConnectionIsANetworkFailure) {
  ct::httpsServer gone;
  const auto where = pointingAt(gone, testRoot());
  gone.stop();
  auto s = campus::newSession(where);
  campus::context ctx;
  auto got = s->call(ctx, {"GET", campus::testing::centreURL(*s, where.webPort, "/x")});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().asProblem()->Kind, problemKind::network);
  EXPECT_TRUE(got.error().retry());
}

// The handler never answers, so apart from the client's own limits only the cancellation can end
// the call early.
TEST(trustTransport, cancellingWhileTheCentreStallsEndsTheCallAtOnce) {
  ct::httpsServer slow({}, [](const ct::recordedRequest&, ct::connection& c) {
    c.pause(60s);  // ends early when the server stops
  });
  auto s = campus::newSession(pointingAt(slow, testRoot()));
  campus::context ctx;
  // Waits until the request has arrived, so that a call under way is cancelled and not one still
  // to be sent. The thread uses slow and ctx by reference. Being declared after them, it is joined
  // before they are destroyed.
  std::jthread canceller([&] {
    slow.waitForRequests(1, 10s);
    ctx.cancel();
  });
  // Taken before the call, so the measured time also covers connecting and the wait for the
  // request, not just the reaction to the cancel.
  const auto start = std::chrono::steady_clock::now();
  auto got = s->call(ctx, {"GET", campus::testing::centreURL(*s, slow.port(), "/x")});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().asProblem()->Kind, problemKind::network);
  EXPECT_TRUE(got.error().retry());
  // Far below any of the connection's own limits: the cancellation itself ended it.
  EXPECT_LT(took, 5s);
}

// Here the cancel comes before the call, unlike in the test above. The result is still an ordinary
// network problem, but nothing may reach the server.
TEST(trustTransport, aCancelledContextSendsNothing) {
  ct::httpsServer server({}, answerOk);
  auto s = campus::newSession(pointingAt(server, testRoot()));
  campus::context ctx;
  ctx.cancel();
  auto got = s->call(ctx, {"GET", campus::testing::centreURL(*s, server.port(), "/x")});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().asProblem()->Kind, problemKind::network);
  EXPECT_TRUE(server.requests().empty());
}

// The head promises 100 bytes and the connection closes after 50. Status 200 has already arrived
// by then, so this shows that a good status with half a body is not passed off as a reply.
TEST(trustTransport, bodyBreakingOffIsANetworkFailure) {
  ct::httpsServer server({}, [](const ct::recordedRequest&, ct::connection& c) {
    c.respondHead(200, {}, 100);
    c.writeBody(std::string(50, 'x'));
    c.close();
  });
  auto s = campus::newSession(pointingAt(server, testRoot()));
  campus::context ctx;
  auto got = s->call(ctx, {"GET", campus::testing::centreURL(*s, server.port(), "/x")});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().asProblem()->Kind, problemKind::network);
  EXPECT_TRUE(got.error().retry());
}

// Checks the mapping by itself, without a server, and so covers reasons that are awkward to
// provoke over a connection, such as badURL.
TEST(trustTransport, transportErrorSeparatesVerificationFromEverythingElse) {
  namespace http = campus::http;
  auto tls = campus::transportError(http::transportFailure::certificate);
  EXPECT_EQ(tls.Message, tlsSentence);
  EXPECT_EQ(tls.Kind, problemKind::tls);
  EXPECT_FALSE(tls.Retry);
  EXPECT_EQ(tls.error(), tlsSentence);
  // The reasons are listed by hand, so a new transportFailure value is tested only once it is
  // added here. Even badURL and cancelled count as network and may be retried.
  for (http::transportFailure why :
       {http::transportFailure::badURL, http::transportFailure::timedOut,
        http::transportFailure::cancelled, http::transportFailure::network}) {
    auto p = campus::transportError(why);
    EXPECT_EQ(p.Kind, problemKind::network) << "failure " << static_cast<int>(why);
    EXPECT_TRUE(p.Retry);
    EXPECT_EQ(p.error(), networkSentence);
  }
}

}  // namespace
