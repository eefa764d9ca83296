/*
 * Builds EC keys and X.509 certificates in memory with OpenSSL and returns them as PEM text. Each
 * maker takes the same path: generate a key, fill in an unsigned certificate, add its extensions,
 * sign it, then write both out. An issuer comes in as PEM and is parsed again for each certificate
 * it issues, so the makers share no OpenSSL objects. pki() runs them once, issuers before the
 * certificates that depend on them, and keeps the results for the life of the process. Failures
 * that are checked end in a std::runtime_error.
 */
#include "support/test-pki.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace campus::testing {

namespace {

// The free function is a template argument, so the deleter has no state and the aliases below can
// be built from a bare pointer.
template <typename T, void (*F)(T*)>
struct freeWith {
  void operator()(T* p) const { F(p); }
};
using keyPtr = std::unique_ptr<EVP_PKEY, freeWith<EVP_PKEY, EVP_PKEY_free>>;
using certPtr = std::unique_ptr<X509, freeWith<X509, X509_free>>;
using bioPtr = std::unique_ptr<BIO, freeWith<BIO, BIO_free_all>>;

// Being noreturn, it can also stand at the end of a function that returns a value, as in
// extensionsOf.
[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("test PKI: ") + what);
}

keyPtr newKey() {
  keyPtr k(EVP_EC_gen("P-256"));
  if (!k)
    fail("EC key generation failed");
  return k;
}

std::string toPem(X509* cert) {
  bioPtr b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_X509(b.get(), cert) != 1)
    fail("writing a certificate failed");
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  // data points into the BIO's own buffer, so the bytes are copied before b frees it.
  return std::string(data, static_cast<std::size_t>(n));
}

std::string toPem(EVP_PKEY* key) {
  bioPtr b(BIO_new(BIO_s_mem()));
  // The null cipher writes the key unencrypted, so no passphrase is needed to read it back.
  if (!b || PEM_write_bio_PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    fail("writing a key failed");
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Reads only the first certificate in pem: from a leaf followed by its issuer it returns the leaf.
// The BIO refers to pem's bytes without copying them.
certPtr readCert(const std::string& pem) {
  bioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  certPtr c(b ? PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!c)
    fail("the CA certificate is unreadable");
  return c;
}

keyPtr readKey(const std::string& pem) {
  bioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  keyPtr k(b ? PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!k)
    fail("the CA key is unreadable");
  return k;
}

// value uses OpenSSL's configuration syntax, where a leading "critical," marks the extension
// critical. The context supplies both certificates because "hash" is computed from the subject's
// public key and "keyid" is taken from the issuer's subject key identifier; the key must therefore
// be set before this runs.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr)
    fail("bad certificate extension");
  // X509_add_ext stores a copy, at the end of the list for -1, so ext is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// An unsigned certificate for key, issued by issuer (self-issued when issuer is null).
certPtr makeCert(EVP_PKEY* key, const std::string& commonName, X509* issuer,
                 std::chrono::seconds notBefore, std::chrono::seconds notAfter) {
  certPtr c(X509_new());
  if (!c)
    fail("X509_new failed");
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit set, DER would need a zero byte in front; clearing it, 0xF3 to 0x73 for
  // example, keeps the number within 16 bytes.
  serial[0] &= 0x7F;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  // Both times are offsets in seconds from now, negative for the past. The longest used here, 3650
  // days, is 315,360,000 seconds and fits a 32-bit long.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), static_cast<long>(notBefore.count()));
  X509_gmtime_adj(X509_getm_notAfter(c.get()), static_cast<long>(notAfter.count()));
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // The name is copied, so a self-issued certificate needs its CN added before this line.
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  return c;
}

struct roleExtensions {
  const char* basicConstraints;  // null: none of that kind
  const char* keyUsage;
  const char* extendedKeyUsage;
  bool keyIdentifiers;
};

roleExtensions extensionsOf(leafRole role) {
  switch (role) {
    case leafRole::server:
      return {"critical,CA:FALSE", "critical,digitalSignature", "serverAuth", true};
    case leafRole::webServer:
      return {"CA:FALSE", "digitalSignature,keyEncipherment", "serverAuth", false};
    case leafRole::bare:
      return {nullptr, nullptr, nullptr, false};
    case leafRole::clientOnly:
      return {"critical,CA:FALSE", "critical,digitalSignature", "clientAuth", true};
    // Both roles get the same extensions; they differ in issueLeaf, which leaves out the addresses
    // for authority.
    case leafRole::authority:
    case leafRole::authorityWithAddresses:
      return {"critical,CA:TRUE", "critical,keyCertSign,cRLSign", nullptr, true};
    case leafRole::serverAsAuthority:
      return {"critical,CA:TRUE", "critical,digitalSignature,keyCertSign", "serverAuth", true};
    case leafRole::serverAsAuthorityWithoutUsage:
      return {"critical,CA:TRUE", nullptr, "serverAuth", true};
  }
  // Reached only by a value that is none of the enumerators, since each case above returns.
  fail("unknown role");
}

void addRoleExtensions(X509* cert, X509* issuer, leafRole role) {
  const roleExtensions e = extensionsOf(role);
  if (e.basicConstraints != nullptr)
    addExtension(cert, issuer, NID_basic_constraints, e.basicConstraints);
  if (e.keyUsage != nullptr)
    addExtension(cert, issuer, NID_key_usage, e.keyUsage);
  if (e.extendedKeyUsage != nullptr)
    addExtension(cert, issuer, NID_ext_key_usage, e.extendedKeyUsage);
  if (e.keyIdentifiers) {
    addExtension(cert, issuer, NID_subject_key_identifier, "hash");
    addExtension(cert, issuer, NID_authority_key_identifier, "keyid");
  }
}

// The signature covers the names, validity, key and extensions, so this must come after the last
// change to the certificate.
void sign(X509* cert, EVP_PKEY* signer) {
  if (X509_sign(cert, signer, EVP_sha256()) == 0)
    fail("signing failed");
}

void addAddresses(X509* cert, X509* issuer, const std::vector<std::string>& ipAddresses) {
  std::string san;
  for (const auto& a : ipAddresses) {
    if (!san.empty())
      san += ',';
    san += "IP:" + a;
  }
  addExtension(cert, issuer, NID_subject_alt_name, san.c_str());
}

// The extensions "openssl req -x509" gives by default (its v3_ca section).
void addSelfSignedExtensions(X509* cert, X509* issuer) {
  addExtension(cert, issuer, NID_subject_key_identifier, "hash");
  // "always" makes a missing issuer key identifier an error. When the certificate is its own
  // issuer, the line above has to run first to provide it.
  addExtension(cert, issuer, NID_authority_key_identifier, "keyid:always");
  addExtension(cert, issuer, NID_basic_constraints, "critical,CA:TRUE");
}

}  // namespace

pemPair makeCA(const std::string& commonName) {
  keyPtr key = newKey();
  certPtr cert = makeCert(key.get(), commonName, nullptr, -std::chrono::hours(1),
                          std::chrono::hours(24 * 3650));
  // The certificate is passed as its own issuer, and its own key signs it below.
  addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  sign(cert.get(), key.get());
  return {toPem(cert.get()), toPem(key.get())};
}

pemPair issueLeaf(const pemPair& ca, const std::vector<std::string>& ipAddresses,
                  const leafOptions& options) {
  certPtr caCert = readCert(ca.cert);
  keyPtr caKey = readKey(ca.key);
  keyPtr key = newKey();
  certPtr cert =
      makeCert(key.get(), options.commonName, caCert.get(), options.notBefore, options.notAfter);
  addRoleExtensions(cert.get(), caCert.get(), options.role);
  // With no addresses the extension is omitted altogether, which is how commonNameLeaf comes to
  // carry its address in the Common Name alone.
  if (!ipAddresses.empty() && options.role != leafRole::authority)
    addAddresses(cert.get(), caCert.get(), ipAddresses);
  sign(cert.get(), caKey.get());
  return {toPem(cert.get()), toPem(key.get())};
}

pemPair makeSelfSignedServer(const std::vector<std::string>& ipAddresses) {
  keyPtr key = newKey();
  certPtr cert = makeCert(key.get(), "campus self-signed centre", nullptr, -std::chrono::hours(1),
                          std::chrono::hours(24 * 365));
  addSelfSignedExtensions(cert.get(), cert.get());
  addAddresses(cert.get(), cert.get(), ipAddresses);
  sign(cert.get(), key.get());
  return {toPem(cert.get()), toPem(key.get())};
}

namespace {

// A certificate with the extensions of makeSelfSignedServer, issued by ca instead.
pemPair issueSelfSignedStyle(const pemPair& ca, const std::vector<std::string>& ipAddresses) {
  certPtr caCert = readCert(ca.cert);
  keyPtr caKey = readKey(ca.key);
  keyPtr key = newKey();
  certPtr cert = makeCert(key.get(), "campus CA-marked server", caCert.get(),
                          -std::chrono::hours(1), std::chrono::hours(24 * 30));
  // The authority key identifier here comes from the CA's certificate, so that needs a subject key
  // identifier, which makeCA adds.
  addSelfSignedExtensions(cert.get(), caCert.get());
  addAddresses(cert.get(), caCert.get(), ipAddresses);
  sign(cert.get(), caKey.get());
  return {toPem(cert.get()), toPem(key.get())};
}

}  // namespace

std::vector<std::string> loopbackAddresses() {
  std::vector<std::string> out;
  for (int i = 1; i <= 9; ++i)
    out.push_back("127.0.0." + std::to_string(i));
  return out;
}

// The static's initialiser runs once even when threads race to it; if it throws, the next call
// tries again.
const testPki& pki() {
  static const testPki made = [] {
    testPki p;
    p.ca = makeCA("campus test CA");
    p.otherCa = makeCA("campus other CA");
    p.leaf = issueLeaf(p.ca, loopbackAddresses());
    // Valid for 47 hours, from 48 hours ago until one hour ago.
    p.expiredLeaf = issueLeaf(p.ca, loopbackAddresses(),
                              {.notBefore = -std::chrono::hours(48),
                               .notAfter = -std::chrono::hours(1),
                               .commonName = "campus expired server"});
    p.otherAddressLeaf = issueLeaf(p.ca, {"127.0.0.10"});
    p.foreignLeaf = issueLeaf(p.otherCa, loopbackAddresses());
    p.commonNameLeaf = issueLeaf(p.ca, {}, {.commonName = "127.0.0.1"});
    const auto inRole = [&p](leafRole role) {
      return issueLeaf(p.ca, loopbackAddresses(), {.role = role});
    };
    p.webServerLeaf = inRole(leafRole::webServer);
    p.bareLeaf = inRole(leafRole::bare);
    p.clientLeaf = inRole(leafRole::clientOnly);
    p.authorityLeaf = inRole(leafRole::serverAsAuthority);
    p.authorityWithoutUsageLeaf = inRole(leafRole::serverAsAuthorityWithoutUsage);
    // A server sends its certificate and the ones between it and the root.
    const auto issuedBy = [](const pemPair& issuer) {
      // issuer's key signs the leaf, and its certificate is appended after the leaf's, the order
      // TLS expects. The root is not included.
      pemPair leaf = issueLeaf(issuer, loopbackAddresses());
      leaf.cert += issuer.cert;
      return leaf;
    };
    p.throughIntermediate = issuedBy(inRole(leafRole::authority));
    p.throughIntermediateWithAddresses = issuedBy(inRole(leafRole::authorityWithAddresses));
    // Uses the pair stored above, so authorityLeaf must already be made; the same holds for the
    // next line.
    p.mintedByAuthorityLeaf = issuedBy(p.authorityLeaf);
    p.mintedByAuthorityWithoutUsageLeaf = issuedBy(p.authorityWithoutUsageLeaf);
    p.selfSigned = makeSelfSignedServer(loopbackAddresses());
    p.selfSignedOtherAddress = makeSelfSignedServer({"127.0.0.10"});
    p.selfSignedStyleLeaf = issueSelfSignedStyle(p.ca, loopbackAddresses());
    return p;
  }();
  return made;
}

}  // namespace campus::testing
