/*
 * Builds a self-signed CA and a server certificate signed by its key, and returns both with their
 * private keys as PEM text. Each certificate is filled in a fixed order: key and subject, issuer,
 * extensions, then the signature, which covers everything before it. OpenSSL objects are held by
 * owning pointers, so a failed Check can throw without leaking them. TempFile puts such text on
 * disk for code that wants a path.
 */
#include "support/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace testsupport {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Key NewKey() {
  Key key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key generation");
  return key;
}

// Values such as "hash" and "keyid:always" are computed from the certificates in the context, so
// their keys have to be set before this call.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  Check(X509_add_ext(cert, ext, -1) == 1, "add extension");
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

Cert NewCert(EVP_PKEY* key, const std::string& commonName) {
  Cert cert(X509_new());
  Check(cert != nullptr, "certificate");
  // The field counts from zero: 2 means version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  Check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clearing the top bit keeps the serial positive within 16 octets; a first byte of 0xff becomes
  // 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Validity starts an hour ago, so a clock slightly behind still accepts the certificate, and
  // ends 24 hours from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  return cert;
}

std::string CertPem(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_X509(bio.get(), cert) == 1, "write certificate");
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the text is copied into a string before the BIO is
  // freed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string KeyPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

TestPki MakeTestPki(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ipAddresses) {
  Key caKey = NewKey();
  Cert ca = NewCert(caKey.get(), "kelvra test CA");
  // Issuer and subject are the same name, and the CA's own key signs below: this is the root of
  // the chain.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  AddExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // The server certificate's authority key identifier is taken from this one, so the CA needs it
  // first.
  AddExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  Check(X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0, "sign CA");

  Key serverKey = NewKey();
  Cert server = NewCert(serverKey.get(), dnsNames.empty() ? "test server" : dnsNames.front());
  X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
  std::string alt;
  for (const auto& n : dnsNames) alt += (alt.empty() ? "" : ",") + std::string("DNS:") + n;
  for (const auto& ip : ipAddresses) alt += (alt.empty() ? "" : ",") + std::string("IP:") + ip;
  AddExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  AddExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  // With both lists empty the extension is left out, and only the common name "test server"
  // remains.
  if (!alt.empty()) AddExtension(server.get(), ca.get(), NID_subject_alt_name, alt);
  AddExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  Check(X509_sign(server.get(), caKey.get(), EVP_sha256()) > 0, "sign server certificate");

  return TestPki{{CertPem(ca.get()), KeyPem(caKey.get())}, {CertPem(server.get()), KeyPem(serverKey.get())}};
}

TempFile::TempFile(const std::string& name, const std::string& text) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kelvra-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place and makes a new directory, so the file can carry exactly
  // the requested name without clashing.
  Check(mkdtemp(pattern.data()) != nullptr, "temporary directory");
  dir_ = pattern;
  path_ = dir_ + "/" + name;
  std::ofstream out(path_, std::ios::binary);
  out << text;
  Check(static_cast<bool>(out), "write temporary file");
}

TempFile::~TempFile() {
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace testsupport
