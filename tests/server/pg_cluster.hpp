#pragma once
// A throwaway PostgreSQL cluster for the tests of this process, from the distribution's
// server binaries, listening on a loopback port. It is started on first use and removed when
// the process ends, also when the process is killed: its supervisor is a child shell that gets
// SIGTERM when this process goes away, stops the server and deletes the directory.
#include <string>

#include "net/expected.hpp"

namespace quarlo::test {

class PgCluster;

// The cluster frozen for as long as this lives; continued on every way out of the test.
class FrozenCluster {
 public:
  explicit FrozenCluster(PgCluster& cluster);
  ~FrozenCluster();
  FrozenCluster(const FrozenCluster&) = delete;
  FrozenCluster& operator=(const FrozenCluster&) = delete;

 private:
  PgCluster& cluster_;
};

class PgCluster {
 public:
  // The process's cluster, or null with `whyNot` set when PostgreSQL cannot run here.
  // Call from the main thread (the supervisor's parent-death signal is tied to the caller).
  static PgCluster* shared(std::string& whyNot);

  // A fresh, empty database on the cluster: its postgresql:// URL, password included.
  Expected<std::string> createDatabase();
  const std::string& password() const { return password_; }
  // Stops (SIGSTOP) or continues (SIGCONT) every process of the server: the postmaster and each
  // backend. Connections stay open and their packets are acknowledged, but nothing answers,
  // which is how a held-up or cut-off database looks to its clients.
  void freeze(bool frozen);
  int port() const { return port_; }

  ~PgCluster();

 private:
  PgCluster() = default;
  Status start();

  std::string dir_;  // removed by the supervisor
  std::string password_;
  int port_ = 0;
  int supervisor_ = -1;
  int databases_ = 0;
};

}  // namespace quarlo::test
