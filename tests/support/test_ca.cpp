#include "test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace quarlo::test {
namespace {

EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("EC key generation failed");
  return key;
}

std::string toPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

std::string toPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* newCert(EVP_PKEY* key, const std::string& cn, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

}  // namespace

TestCa& TestCa::instance() {
  static TestCa ca;
  return ca;
}

TestCa::TestCa() {
  EVP_PKEY* key = newKey();
  X509* cert = newCert(key, "Quarlo Test CA", 1);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  addExt(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  addExt(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(cert, cert, NID_subject_key_identifier, "hash");
  X509_sign(cert, key, EVP_sha256());
  key_ = key;
  cert_ = cert;
  certPem_ = toPem(cert);
  char path[] = "/tmp/quarlo-test-ca-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  close(fd);
  certFile_ = path;
  std::ofstream(certFile_) << certPem_;
  // The file outlives nothing but this process.
  std::atexit([] { std::remove(TestCa::instance().certFile().c_str()); });
}

void TestCa::install() {
  setenv("SSL_CERT_FILE", certFile_.c_str(), 1);
  setenv("SSL_CERT_DIR", "/nonexistent-quarlo-test", 1);
}

IssuedCert TestCa::issue(const std::vector<std::string>& names) {
  static std::mutex mu;
  static long serial = 100;
  std::lock_guard lock(mu);
  EVP_PKEY* key = newKey();
  X509* cert = newCert(key, names.empty() ? "leaf" : names[0], ++serial);
  X509_set_issuer_name(cert, X509_get_subject_name(static_cast<X509*>(cert_)));
  std::string san;
  for (const auto& n : names) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(n, ec);
    if (!san.empty()) san += ",";
    san += (ec ? "DNS:" : "IP:") + n;
  }
  if (!san.empty()) addExt(cert, static_cast<X509*>(cert_), NID_subject_alt_name, san);
  addExt(cert, static_cast<X509*>(cert_), NID_ext_key_usage, "serverAuth");
  X509_sign(cert, static_cast<EVP_PKEY*>(key_), EVP_sha256());
  IssuedCert out{toPem(cert), toPem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace quarlo::test
