#include "tool/alter.hpp"

#include <signal.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "common/common.hpp"

namespace quarlo::lab {
namespace {

constexpr const char* kForms =
    "a change is 'faults', 'move IP COLO', 'kill IP', 'bandwidth IP|all FACTOR', 'down' or 'up'";
constexpr double kMinFactor = 0.01, kMaxFactor = 100;

// How many words follow each change's name; -1 for a name that is no change.
int operandsOf(const std::string& change) {
  static const std::map<std::string, int> operands = {{"faults", 0},    {"move", 2}, {"kill", 1},
                                                      {"bandwidth", 2}, {"down", 0}, {"up", 0}};
  const auto it = operands.find(change);
  return it == operands.end() ? -1 : it->second;
}

// A factor for an edge's bandwidth; false for anything but a plain number in range.
bool parseFactor(const std::string& text, double& factor) {
  char* end = nullptr;
  factor = std::strtod(text.c_str(), &end);
  return !text.empty() && end == text.c_str() + text.size() && factor >= kMinFactor && factor <= kMaxFactor;
}

std::string withoutDown(const std::string& rules) {
  std::istringstream in(rules);
  std::string out;
  for (std::string line; std::getline(in, line);)
    if (line != "down") out += line + "\n";
  return out;
}

std::string endpointOf(const bj::object& edge) {
  return std::string(edge.at("ip").as_string()) + " " + std::to_string(edge.at("port").to_number<std::int64_t>());
}

// Written whole under another name and renamed, so a daemon never reads half a file.
bool writeAtomically(const std::string& path, const std::string& content) {
  const std::string tmp = path + ".tmp";
  std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  return out && std::rename(tmp.c_str(), path.c_str()) == 0;
}

std::size_t countOf(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A daemon that re-reads its file on SIGHUP and logs `applied` each time it has taken it.
struct Reload {
  std::string what, file, content, readyFile, log, applied;
  pid_t pid = 0;
  std::size_t appliedBefore = 0;
};

// The pid on the first line of a daemon's ready file, when that process runs; 0 otherwise.
pid_t runningPid(const std::string& readyFile) {
  std::ifstream in(readyFile);
  long pid = 0;
  in >> pid;
  return pid > 0 && kill(static_cast<pid_t>(pid), 0) == 0 ? static_cast<pid_t>(pid) : 0;
}

}  // namespace

bool wireIsDown(const std::string& rules) {
  std::istringstream in(rules);
  for (std::string line; std::getline(in, line);)
    if (line == "down") return true;
  return false;
}

std::string applyChanges(LabConfig& lab, const std::vector<std::string>& changes) {
  std::map<std::string, double> plannedBandwidth;  // by "IP PORT"
  for (const auto& e : lab.plannedFarm.at("edges").as_array())
    plannedBandwidth[endpointOf(e.as_object())] = e.as_object().at("bandwidth").to_number<double>();
  auto& edges = lab.farm.as_object()["edges"].as_array();

  for (std::size_t i = 0; i < changes.size(); ++i) {
    const std::string& change = changes[i];
    const int operands = operandsOf(change);
    if (operands < 0) return std::string(kForms) + "; got '" + change + "'";
    if (i + operands >= changes.size()) return std::string(kForms) + "; '" + change + "' is missing its operands";
    if (change == "faults") {
      const bool down = wireIsDown(lab.wireRules);
      edges = lab.plannedFarm.at("edges").as_array();
      lab.wireRules = withoutDown(lab.plannedWireRules) + (down ? "down\n" : "");
      continue;
    }
    if (change == "down" || change == "up") {
      lab.wireRules = withoutDown(lab.wireRules) + (change == "down" ? "down\n" : "");
      continue;
    }
    const std::string ip = changes[++i];
    const std::string operand = operands == 2 ? changes[++i] : "";
    double factor = 0;
    if (change == "bandwidth" && !parseFactor(operand, factor))
      return "the factor of 'bandwidth " + ip + " " + operand + "' must be a number from 0.01 to 100";
    std::string loc;  // for move: the country another edge of that data centre names
    for (const auto& e : edges)
      if (e.as_object().at("colo").as_string() == operand) loc = e.as_object().at("loc").as_string();
    bool found = false;
    for (auto& e : edges) {
      auto& o = e.as_object();
      if (o.at("ip").as_string() != ip && !(change == "bandwidth" && ip == "all")) continue;
      found = true;
      if (change == "kill") {
        o["faults"].as_array().push_back("refused");
      } else if (change == "move") {
        o["colo"] = operand;
        o["loc"] = loc;
      } else {
        const auto planned = plannedBandwidth.find(endpointOf(o));
        if (planned == plannedBandwidth.end()) return "the edge at " + endpointOf(o) + " has no planned bandwidth";
        o["bandwidth"] = planned->second * factor;
      }
    }
    if (!found) return "no edge at " + ip;
  }
  return "";
}

int alter(const std::string& stateDir, const std::vector<std::string>& changes) {
  auto fail = [](const std::string& message) {
    std::fprintf(stderr, "alter: %s\n", message.c_str());
    return 2;
  };
  const std::string farmPath = stateDir + "/edges.live.json", wirePath = stateDir + "/wire.live.rules";
  LabConfig lab{loadJson(farmPath), loadJson(stateDir + "/edges.json"), readText(wirePath),
                readText(stateDir + "/wire.rules")};
  if (lab.wireRules.empty() || lab.plannedWireRules.empty()) return fail("cannot read the wire's rules in " + stateDir);
  const LabConfig before = lab;
  if (const std::string error = applyChanges(lab, changes); !error.empty()) return fail(error);

  // Only the daemons whose files change reload, and only once each is known to run.
  std::vector<Reload> reloads;
  if (lab.wireRules != before.wireRules)
    reloads.push_back({"the wire", wirePath, lab.wireRules, stateDir + "/wire.ready", stateDir + "/wire.log",
                       "wire: loaded the rules"});
  if (lab.farm != before.farm)
    reloads.push_back({"the edge farm", farmPath, bj::serialize(lab.farm) + "\n", stateDir + "/edges.ready",
                       stateDir + "/edges.log", " listening of "});
  for (auto& r : reloads) {
    r.pid = runningPid(r.readyFile);
    if (r.pid == 0) return fail(r.what + " is not running");
    r.appliedBefore = countOf(readText(r.log), r.applied);
  }
  for (const auto& r : reloads) {
    if (!writeAtomically(r.file, r.content)) return fail("cannot write " + r.file);
    if (kill(r.pid, SIGHUP) != 0) return fail(r.what + " is not running");
  }
  for (const auto& r : reloads) {
    for (int i = 0;; ++i) {
      if (countOf(readText(r.log), r.applied) > r.appliedBefore) break;
      if (i == 100) return fail(r.what + " did not apply the change within 5 s (see " + r.log + ")");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return 0;
}

}  // namespace quarlo::lab
