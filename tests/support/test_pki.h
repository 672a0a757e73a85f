#pragma once

// Certificates made on the spot for TLS tests: a throw-away CA and a server certificate it signed,
// as PEM texts.

#include <string>
#include <vector>

namespace testsupport {

struct TestKeyPair {
  std::string certPem;
  std::string keyPem;
};

struct TestPki {
  TestKeyPair ca;
  TestKeyPair server;  // signed by `ca`, valid for the names and addresses asked for
};

// A new CA and a server certificate with these DNS names and IP addresses as alternative names.
// Throws std::runtime_error when OpenSSL fails (a broken test environment, not a test outcome).
TestPki MakeTestPki(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ipAddresses);

// A file with the given text in a fresh temporary directory, removed with the directory when
// the object goes.
class TempFile {
 public:
  TempFile(const std::string& name, const std::string& text);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

}  // namespace testsupport
