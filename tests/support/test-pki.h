#pragma once
// Certificates for tests, made at run time with OpenSSL (EC P-256 keys). Everything is PEM
// text: a certificate and its unencrypted PKCS#8 private key.
//
//   const auto& p = campus::testing::pki();
//   httpsServer s({.certPem = p.leaf.cert, .keyPem = p.leaf.key});   // trusted via p.ca.cert
//
// The shared set (pki()) is made once per process; issueLeaf makes further ones on demand, also
// from a CA read from files (the centre simulator issues its leaves from the demo CA's key).

#include <chrono>
#include <string>
#include <vector>

namespace campus::testing {

struct pemPair {
  std::string cert;
  std::string key;
};

// What a certificate issued by issueLeaf is for, as its extensions say.
enum class leafRole {
  server,                  // CA:FALSE (critical), digitalSignature, serverAuth, key identifiers
  webServer,               // as web servers' certificates are often made: CA:FALSE not critical,
                           // digitalSignature and keyEncipherment, serverAuth
  bare,                    // the addresses alone: no basicConstraints, usages or key identifiers
  clientOnly,              // CA:FALSE, clientAuth only
  authority,               // an intermediate: CA:TRUE, keyCertSign and cRLSign (addresses ignored)
  authorityWithAddresses,  // the same intermediate, naming the addresses too
  serverAsAuthority,       // a server's certificate with CA:TRUE and keyCertSign besides
  serverAsAuthorityWithoutUsage,  // a server's certificate with CA:TRUE and no key usage
};

struct leafOptions {
  // Validity relative to now; a negative notAfter gives an expired certificate.
  std::chrono::seconds notBefore{-std::chrono::hours(1)};
  std::chrono::seconds notAfter{std::chrono::hours(24 * 30)};
  std::string commonName = "campus test server";
  leafRole role = leafRole::server;
};

// A self-signed root (CA:TRUE, keyCertSign) valid from an hour ago for ten years.
pemPair makeCA(const std::string& commonName);

// A self-signed certificate naming each of ipAddresses, as a small centre makes its own with
// "openssl req -x509 ... -addext subjectAltName=IP:...": CA:TRUE (critical), key identifiers,
// no key usage.
pemPair makeSelfSignedServer(const std::vector<std::string>& ipAddresses);

// A server certificate naming each of ipAddresses (dotted IPv4) as an IP-address SAN, issued by
// the CA given as certificate and key PEM (its first certificate is the issuer). Throws
// std::runtime_error when the CA cannot be read.
pemPair issueLeaf(const pemPair& ca, const std::vector<std::string>& ipAddresses,
                  const leafOptions& options = {});

// The shared test PKI of this process.
struct testPki {
  pemPair ca;                // the root the tests trust
  pemPair otherCa;           // a root nobody trusts
  pemPair leaf;              // by ca, for 127.0.0.1 .. 127.0.0.9
  pemPair expiredLeaf;       // by ca, for 127.0.0.1 .. 127.0.0.9, expired an hour ago
  pemPair otherAddressLeaf;  // by ca, for 127.0.0.10 only
  pemPair foreignLeaf;       // by otherCa, for 127.0.0.1 .. 127.0.0.9
  pemPair commonNameLeaf;    // by ca, "127.0.0.1" as its Common Name and no subjectAltName
  // By ca for 127.0.0.1 .. 127.0.0.9, in the other roles of leafRole.
  pemPair webServerLeaf;
  pemPair bareLeaf;
  pemPair clientLeaf;
  pemPair authorityLeaf;
  pemPair authorityWithoutUsageLeaf;
  // Certificates for 127.0.0.1 .. 127.0.0.9 with the chain a server sends: issued by an
  // intermediate authority that ca issued, and issued with the key of authorityLeaf and of
  // authorityWithoutUsageLeaf.
  pemPair throughIntermediate;
  pemPair throughIntermediateWithAddresses;  // its intermediate names the addresses as well
  pemPair mintedByAuthorityLeaf;
  pemPair mintedByAuthorityWithoutUsageLeaf;
  // Made as a small centre makes its own: self-signed for 127.0.0.1 .. 127.0.0.9, and the same
  // for 127.0.0.10 only; trusted by being the root itself.
  pemPair selfSigned;
  pemPair selfSignedOtherAddress;
  // With the extensions of selfSigned (CA:TRUE), but issued by ca.
  pemPair selfSignedStyleLeaf;
};

// Made on first use (thread-safe), then shared.
const testPki& pki();

// The loopback addresses the shared leaves name: "127.0.0.1" .. "127.0.0.9".
std::vector<std::string> loopbackAddresses();

}  // namespace campus::testing
