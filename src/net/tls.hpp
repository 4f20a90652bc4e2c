#pragma once
#include <boost/asio/ssl/context.hpp>

#include <functional>
#include <string>
#include <vector>

#include "net/expected.hpp"
#include "net/tls_session.hpp"

namespace quarlo::net {

// The process-wide client TLS context: peer verification on, trust from OpenSSL's default
// verify paths (so SSL_CERT_FILE and SSL_CERT_DIR work as usual).
// The static build adds the first bundle of caBundlePath, and says so on standard output when it
// finds none.
boost::asio::ssl::context& clientTlsContext();

// The usual places of a system's CA bundle (Debian, OpenWrt and Alpine; Fedora; openSUSE; ...),
// which a statically linked tool, carried to another system, cannot learn from its C library.
extern const std::vector<std::string> kCaBundlePaths;
// The bundle to load: none when SSL_CERT_FILE or SSL_CERT_DIR (`certFile`, `certDir`, null when
// unset) already say where trust comes from; else the first of kCaBundlePaths that `exists`.
// Empty when there is nothing to load.
std::string caBundlePath(const char* certFile, const char* certDir,
                         const std::function<bool(const std::string&)>& exists);

// Sets SNI (for names, not for IP addresses) and the name or IP the peer certificate must match.
// Fails with a "tls: ..." text when the host cannot be used for either (an IPv6 address with a
// zone, a name too long for SNI); the connection must then not go on.
Status prepareClientTls(SSL* ssl, const std::string& host);

// Offers `session` for resumption on a connection not yet shaken hands; nothing when empty. Only
// a session from a connection to the same address under the same name may be offered: resuming
// skips the certificate, which that earlier connection verified.
void offerTlsSession(SSL* ssl, const TlsSession& session);
// The session a connection ended up with, when it completed its handshake and the peer lets it be
// resumed (TLS 1.3 tickets arrive after the handshake: ask once the reply was read); else empty.
TlsSession resumableTlsSession(SSL* ssl);

// A readable reason for a failed handshake, naming a verification failure when there was one.
std::string describeTlsFailure(SSL* ssl, const std::string& fallback);

}  // namespace quarlo::net
