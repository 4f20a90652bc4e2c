#include "edge_farm.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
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

double EdgeFarm::cpuSeconds() const {
  double ticks = 0;
  for (const auto& child : children_) {
    std::ifstream stat("/proc/" + std::to_string(child.pid) + "/stat");
    const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name, which ends at the last ')': state is field 3, utime 14, stime 15.
    const auto end = line.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream fields(line.substr(end + 2));
    std::string field;
    for (int i = 3; i <= 15 && fields >> field; ++i)
      if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::uint16_t EdgeFarm::port(int i) const { return children_.at(static_cast<std::size_t>(i / perChild_)).port; }

}  // namespace quarlo::test
