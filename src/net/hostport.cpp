#include "net/hostport.hpp"

namespace quarlo::net {

std::string joinHostPort(std::string_view host, std::int64_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]:");
  } else {
    out.append(host).append(":");
  }
  out.append(std::to_string(port));
  return out;
}

}  // namespace quarlo::net
