#include "net/tls.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/ip/address.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace quarlo::net {

const std::vector<std::string> kCaBundlePaths = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, OpenWrt, Alpine, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7+
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/ssl/cert.pem",                                  // Alpine, macOS-like layouts
    "/etc/pki/tls/cacert.pem",                            // OpenELEC
};

std::string caBundlePath(const char* certFile, const char* certDir,
                         const std::function<bool(const std::string&)>& exists) {
  if ((certFile != nullptr && *certFile != '\0') || (certDir != nullptr && *certDir != '\0')) return {};
  for (const auto& path : kCaBundlePaths)
    if (exists(path)) return path;
  return {};
}

boost::asio::ssl::context& clientTlsContext() {
  static boost::asio::ssl::context ctx = [] {
    boost::asio::ssl::context c(boost::asio::ssl::context::tls_client);
    c.set_default_verify_paths();
#ifdef QUARLO_STATIC
    const char* certFile = std::getenv("SSL_CERT_FILE");
    const char* certDir = std::getenv("SSL_CERT_DIR");
    const std::string bundle = caBundlePath(certFile, certDir, [](const std::string& path) {
      std::error_code ec;
      return std::filesystem::is_regular_file(path, ec);
    });
    // Without trust every HTTPS peer fails verification: say why once, up front.
    if (!bundle.empty()) {
      boost::system::error_code ec;
      c.load_verify_file(bundle, ec);
      if (ec) std::printf("tls: the CA bundle %s cannot be read: %s\n", bundle.c_str(), ec.message().c_str());
    } else if (certFile == nullptr && certDir == nullptr) {
      std::printf("tls: no CA certificate bundle found (%s and the other usual places); set SSL_CERT_FILE to one\n",
                  kCaBundlePaths.front().c_str());
    }
    std::fflush(stdout);
#endif
    c.set_verify_mode(boost::asio::ssl::verify_peer);
    return c;
  }();
  return ctx;
}

Status prepareClientTls(SSL* ssl, const std::string& host) {
  // Every setter below must take: one that fails silently leaves only the chain checked, and then
  // any publicly trusted certificate would pass for this host.
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  if (!ec) {
    // The text as given: OpenSSL refuses an IPv6 zone ("fe80::1%eth0"), which no certificate names.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1)
      return fail("tls: cannot verify a certificate for the address \"" + host + "\"");
  } else {
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)
      return fail("tls: cannot send \"" + host + "\" as the server name");
    // With its length, so a name with a NUL inside is refused rather than cut short.
    if (X509_VERIFY_PARAM_set1_host(SSL_get0_param(ssl), host.data(), host.size()) != 1)
      return fail("tls: cannot verify a certificate for the name \"" + host + "\"");
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  return {};
}

void offerTlsSession(SSL* ssl, const TlsSession& session) {
  // A session OpenSSL will not take only costs the full handshake it would have had anyway.
  if (session) SSL_set_session(ssl, session.get());
}

TlsSession resumableTlsSession(SSL* ssl) {
  if (!SSL_is_init_finished(ssl)) return {};
  SSL_SESSION* session = SSL_get1_session(ssl);
  if (session == nullptr) return {};
  if (SSL_SESSION_is_resumable(session) != 1) {
    SSL_SESSION_free(session);
    return {};
  }
  // Our connections end without a close_notify (the reply is complete; a stalled peer must not
  // hold us), and OpenSSL voids the session of a connection freed unannounced. This one ended
  // well: say so, and the session stays resumable.
  SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_SENT_SHUTDOWN);
  return TlsSession(session, SSL_SESSION_free);
}

std::string describeTlsFailure(SSL* ssl, const std::string& fallback) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK)
    return std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify);
  return "tls: " + fallback;
}

}  // namespace quarlo::net
