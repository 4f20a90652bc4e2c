#include "tool/alter.hpp"

#include <signal.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "common/common.hpp"

namespace quarlo::lab {
namespace {

// Written whole under another name and renamed, so a daemon never reads half a file.
bool writeAtomically(const std::string& path, const std::string& content) {
  const std::string tmp = path + ".tmp";
  std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  return out && std::rename(tmp.c_str(), path.c_str()) == 0;
}

// The pid on the first line of a daemon's ready file.
pid_t daemonPid(const std::string& readyFile) {
  std::ifstream in(readyFile);
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

std::size_t countOf(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

int alter(const std::string& stateDir, const std::vector<std::string>& changes) {
  const std::string livePath = stateDir + "/edges.live.json";
  bj::value farm = loadJson(livePath);
  bool wireChanged = false;
  auto fail = [](const std::string& message) {
    std::fprintf(stderr, "alter: %s\n", message.c_str());
    return 2;
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const std::string& change = changes[i];
    if (change == "faults") {
      farm.as_object()["edges"] = loadJson(stateDir + "/edges.json").as_object()["edges"];
      wireChanged = true;
      continue;
    }
    if ((change != "move" && change != "kill") || i + 1 >= changes.size() ||
        (change == "move" && i + 2 >= changes.size()))
      return fail("a change is 'faults', 'move IP COLO' or 'kill IP'; got '" + change + "'");
    const std::string ip = changes[++i];
    const std::string colo = change == "move" ? changes[++i] : "";
    auto& edges = farm.as_object()["edges"].as_array();
    std::string loc;  // the country another edge of that data centre names
    for (const auto& e : edges)
      if (e.as_object().at("colo").as_string() == colo) loc = e.as_object().at("loc").as_string();
    bool found = false;
    for (auto& e : edges) {
      auto& o = e.as_object();
      if (o.at("ip").as_string() != ip) continue;
      found = true;
      if (change == "kill") o["faults"].as_array().push_back("refused");
      else {
        o["colo"] = colo;
        o["loc"] = loc;
      }
    }
    if (!found) return fail("no edge at " + ip);
  }

  const std::string log = stateDir + "/edges.log";
  const std::size_t reloadsBefore = countOf(readText(log), "edges: reloading");
  if (wireChanged) {
    if (!writeAtomically(stateDir + "/wire.live.rules", readText(stateDir + "/wire.rules")))
      return fail("cannot write the wire's rules");
    if (kill(daemonPid(stateDir + "/wire.ready"), SIGHUP) != 0) return fail("the wire is not running");
  }
  if (!writeAtomically(livePath, bj::serialize(farm) + "\n")) return fail("cannot write " + livePath);
  if (kill(daemonPid(stateDir + "/edges.ready"), SIGHUP) != 0) return fail("the edge farm is not running");
  // The farm logs its listener count once it has applied the file.
  for (int i = 0; i < 100; ++i) {
    const std::string text = readText(log);
    const auto at = text.rfind("edges: reloading");
    if (countOf(text, "edges: reloading") > reloadsBefore && text.find(" listening of ", at) != std::string::npos)
      return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fail("the edge farm did not apply the change within 5 s");
}

}  // namespace quarlo::lab
