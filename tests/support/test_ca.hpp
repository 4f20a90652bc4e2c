#pragma once
#include <string>
#include <vector>

namespace quarlo::test {

struct IssuedCert {
  std::string certPem;
  std::string keyPem;
};

// A throwaway certificate authority made for one test process. install() writes its
// certificate to a temporary file, points SSL_CERT_FILE at it and clears SSL_CERT_DIR,
// so the client trusts this CA and nothing else.
class TestCa {
 public:
  static TestCa& instance();
  void install();
  // A server certificate for DNS names and/or IP addresses (both given as text).
  IssuedCert issue(const std::vector<std::string>& names);
  const std::string& certPem() const { return certPem_; }
  const std::string& certFile() const { return certFile_; }

 private:
  TestCa();
  void* key_ = nullptr;   // EVP_PKEY*
  void* cert_ = nullptr;  // X509*
  std::string certPem_;
  std::string certFile_;
};

}  // namespace quarlo::test
