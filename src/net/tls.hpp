#pragma once
#include <boost/asio/ssl/context.hpp>

#include <string>

#include "net/expected.hpp"

namespace quarlo::net {

// The process-wide client TLS context: peer verification on, trust from OpenSSL's default
// verify paths (so SSL_CERT_FILE and SSL_CERT_DIR work as usual).
boost::asio::ssl::context& clientTlsContext();

// Sets SNI (for names, not for IP addresses) and the name or IP the peer certificate must match.
// Fails with a "tls: ..." text when the host cannot be used for either (an IPv6 address with a
// zone, a name too long for SNI); the connection must then not go on.
Status prepareClientTls(SSL* ssl, const std::string& host);

// A readable reason for a failed handshake, naming a verification failure when there was one.
std::string describeTlsFailure(SSL* ssl, const std::string& fallback);

}  // namespace quarlo::net
