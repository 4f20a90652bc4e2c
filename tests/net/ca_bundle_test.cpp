// Where the static build looks for trusted certificates when the environment does not say.
#include <gtest/gtest.h>

#include <set>

#include "net/tls.hpp"

using namespace quarlo::net;

TEST(CaBundlePath, EnvironmentFirstThenTheUsualPlacesInOrder) {
  const std::string debian = "/etc/ssl/certs/ca-certificates.crt";
  const std::string fedora = "/etc/pki/tls/certs/ca-bundle.crt";
  const std::string alpine = "/etc/ssl/cert.pem";
  struct Case {
    const char* what;
    const char* certFile;
    const char* certDir;
    std::set<std::string> present;
    std::string expected;
  };
  const Case cases[] = {
      {"Debian or OpenWrt", nullptr, nullptr, {debian, alpine}, debian},
      {"Fedora", nullptr, nullptr, {fedora}, fedora},
      {"Alpine without the Debian name", nullptr, nullptr, {alpine}, alpine},
      {"nothing anywhere", nullptr, nullptr, {}, ""},
      {"SSL_CERT_FILE says where", "/tmp/lab-ca.pem", nullptr, {debian}, ""},
      {"SSL_CERT_DIR says where", nullptr, "/etc/ssl/certs", {debian}, ""},
      {"empty variables say nothing", "", "", {fedora}, fedora},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(caBundlePath(c.certFile, c.certDir, [&](const std::string& p) { return c.present.count(p) > 0; }),
              c.expected);
  }
}
