#pragma once
// A TLS session kept from one connection so the next connection to the same address and name
// can resume it: an abbreviated handshake instead of a full one (no certificate to send or
// verify, far less CPU on both sides). Empty when there is nothing to resume.
#include <memory>

struct ssl_session_st;  // OpenSSL's SSL_SESSION

namespace quarlo::net {

using TlsSession = std::shared_ptr<ssl_session_st>;

}  // namespace quarlo::net
