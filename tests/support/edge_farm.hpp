#pragma once
// Working fake edges served by child processes, so that their listeners and connections do
// not count against the descriptors of the process under test, and spread over the cores.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fake_edge.hpp"

namespace quarlo::test {

class EdgeFarm {
 public:
  // Edges 0 .. edges-1 on address(i), each answering like `edge`; each child serves `perChild`
  // of them on one port.
  EdgeFarm(int edges, bool tls, int perChild = 2500, FakeEdge edge = {});
  ~EdgeFarm();
  EdgeFarm(const EdgeFarm&) = delete;
  EdgeFarm& operator=(const EdgeFarm&) = delete;

  // 127.1.x.y, one address per edge.
  static std::string address(int i);
  std::uint16_t port(int i) const;
  // CPU time the farm's processes have used so far, user and system, in seconds.
  double cpuSeconds() const;

 private:
  struct Child {
    pid_t pid = -1;
    std::uint16_t port = 0;
  };
  std::vector<Child> children_;
  int perChild_;
};

}  // namespace quarlo::test
