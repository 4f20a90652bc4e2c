#pragma once
// A DNS server over TCP on a loopback address, on its own thread, for component tests: each
// connection carries one length-prefixed request, answered by the test's handler (or not at all).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quarlo::test {

class DnsPeer {
 public:
  // The reply to a request's wire form; none to hold the connection unanswered until stop.
  using Handler = std::function<std::optional<std::string>(const std::string& request)>;

  explicit DnsPeer(Handler handler, const char* address = "127.0.0.1") : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  DnsPeer(const DnsPeer&) = delete;
  DnsPeer& operator=(const DnsPeer&) = delete;
  ~DnsPeer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  // Every request received so far, in order.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Waits for `fd` to be readable, giving up when the peer is stopped.
  bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_)
      if (::poll(&p, 1, 20) > 0) return true;
    return false;
  }
  bool readAll(int fd, char* out, std::size_t n) {
    for (std::size_t got = 0; got < n;) {
      if (!readable(fd)) return false;
      const auto r = ::read(fd, out + got, n - got);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  void serve() {
    while (readable(listener_)) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      unsigned char length[2];
      std::string request;
      if (readAll(fd, reinterpret_cast<char*>(length), 2)) {
        request.resize(static_cast<std::size_t>(length[0]) << 8 | length[1]);
        if (readAll(fd, request.data(), request.size())) {
          {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
          }
          if (auto reply = handler_(request)) {
            const std::string framed =
                std::string{static_cast<char>(reply->size() >> 8), static_cast<char>(reply->size() & 0xFF)} + *reply;
            (void)!::write(fd, framed.data(), framed.size());
          } else {
            while (readable(fd)) {
              char scratch[512];
              if (::read(fd, scratch, sizeof scratch) <= 0) break;
            }
          }
        }
      }
      ::close(fd);
    }
  }

  Handler handler_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace quarlo::test
