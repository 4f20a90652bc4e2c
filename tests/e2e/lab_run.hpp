#pragma once
// Runs commands in a lab instance through lab/quarlo-lab and reads back what they left:
// quarlo's output and result file, the lab's logs and its ground truth.
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tool/report.hpp"

namespace quarlo::e2e {

struct TrueEdge {
  std::string ip;
  std::int64_t port = 0;
  bool tls = false;
  std::string colo, iata;
  std::int64_t asn = 0;
  double rttMs = 0, bandwidthMBs = 0;
  double jitterMs = 0, lossPct = 0;  // the wire's, on top of the base RTT
  std::int64_t expectedSourcePort = 0;
  std::vector<std::string> faults;
  bool passes = false, passesWs = false;
  bool has(const std::string& fault) const;
  bool ipv6() const { return ip.find(':') != std::string::npos; }
};

struct RunOptions {
  std::string stdinText;            // fed to the command
  std::chrono::seconds limit{240};  // the whole lab run, set-up and teardown included
};

struct LabOutput {
  int status = -1;              // the command's exit status; 125 when the lab itself failed
  double seconds = 0;           // wall time of the whole lab run
  std::string out;              // the command's standard output
  std::string labLog;           // the lab's own messages
  std::filesystem::path dir;    // the command's working directory, with the lab's logs under lab/
  std::vector<TrueEdge> edges;  // the ground truth

  std::string file(const std::string& relative) const;  // "" when missing
  std::string log(const std::string& name) const { return file("lab/" + name + ".log"); }
  std::vector<lab::CsvRow> csv(const std::string& name,
                               bool* hasSpeed = nullptr) const;  // fails the test when unreadable
  const TrueEdge* edge(const std::string& ip, std::int64_t port) const;
  std::vector<TrueEdge> expected(bool ws = false) const;  // the candidates that should pass
};

bool isRoot();

struct Location {
  std::string region, country, city;
};
// The lab's default location table (lab/data/locations.json), by IATA code.
const std::map<std::string, Location>& labLocations();

// Checks every row of a result file against the truth: exactly the expected addresses (of those
// `tested` admits, when given), each with its TLS flag, data centre and location, source port,
// and a connect time near its RTT.
void expectRowsMatchTruth(const LabOutput& run, const std::vector<lab::CsvRow>& rows, bool ws,
                          const std::function<bool(const TrueEdge&)>& tested = {});

// Brings up a lab named after `testName` (at most 15 characters) for `scenario` (a file name in
// lab/scenarios without .json), runs `command` in the client's namespace and tears the lab down.
LabOutput runInLab(const std::string& testName, const std::string& scenario, const std::vector<std::string>& command,
                   const RunOptions& options = {});

// Counts the lines of `text` that contain `needle`.
std::size_t countLines(const std::string& text, const std::string& needle);

}  // namespace quarlo::e2e

// Every e2e test needs root for the lab's namespaces; say so instead of failing obscurely.
#define REQUIRE_LAB()                                                                        \
  do {                                                                                       \
    if (!::quarlo::e2e::isRoot()) GTEST_SKIP() << "the lab needs root (network namespaces)"; \
  } while (0)
