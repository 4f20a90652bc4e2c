#include "edge_farm.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>


namespace quarlo::test {

EdgeFarm::EdgeFarm(int edges, bool tls, int perChild, FakeEdge edge) : perChild_(perChild) {
  for (int first = 0; first < edges; first += perChild) {
    int ready[2];
    if (pipe(ready) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(ready[0]);
      FakeEdges::Options options;
      options.tls = tls;
      FakeEdges farm(options);
      std::uint16_t port = 0;
      for (int i = first; i < std::min(edges, first + perChild); ++i) port = farm.add(address(i), edge, port);
      if (write(ready[1], &port, sizeof port) != sizeof port) _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    Child child{pid, 0};
    const bool started = read(ready[0], &child.port, sizeof child.port) == sizeof child.port;
    close(ready[0]);
    children_.push_back(child);
    if (!started) throw std::runtime_error("the fake edges did not start");
  }
}

EdgeFarm::~EdgeFarm() {
  for (const auto& child : children_) kill(child.pid, SIGKILL);
  for (const auto& child : children_) waitpid(child.pid, nullptr, 0);
}

std::string EdgeFarm::address(int i) { return "127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250); }

std::uint16_t EdgeFarm::port(int i) const { return children_.at(static_cast<std::size_t>(i / perChild_)).port; }

}  // namespace quarlo::test
