#include "server/front/front_impl.hpp"

namespace quarlo::server {

namespace asio = boost::asio;

void HttpFront::Impl::beginShutdown() {
  if (stopping) return;
  stopping = true;
  boost::system::error_code ec;
  for (auto& l : listeners) l->acceptor.close(ec);
  for (auto& s : sessions)
    if (s.idle && s.cancel) s.cancel();
  if (sessions.empty()) {
    finishShutdown();
    return;
  }
  grace.expires_after(limits.shutdownGrace);
  grace.async_wait([this](boost::system::error_code e) {
    if (e) return;
    log(wallClock() + " shutdown: " + std::to_string(sessions.size()) +
        " connection(s) still busy after the grace time; closing them");
    io.stop();
  });
}

// Nothing is left to wait for: let run() return.
void HttpFront::Impl::finishShutdown() {
  boost::system::error_code ec;
  if (signals) signals->cancel(ec);
  grace.cancel();
}

// SIGTERM/SIGINT begins the shutdown; another one while it waits ends it at once, for an
// operator who will not wait for a database that stopped answering.
void HttpFront::Impl::awaitSignal() {
  signals->async_wait([this](boost::system::error_code ec, int signal) {
    if (ec) return;
    if (stopping) {
      log(wallClock() + " signal " + std::to_string(signal) + " again: stopping at once");
      forced = true;
      io.stop();
      return;
    }
    log(wallClock() + " signal " + std::to_string(signal) + ": shutting down");
    awaitSignal();
    beginShutdown();  // cancels that wait when nothing is in progress
  });
}

}  // namespace quarlo::server
