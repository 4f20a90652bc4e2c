#pragma once
// Changes a running lab's network under the tool: the edge farm re-reads edges.live.json and
// the wire wire.live.rules on SIGHUP.
#include <boost/json/value.hpp>

#include <string>
#include <vector>

namespace quarlo::lab {

// Applies changes, in order, to the lab whose state directory is `stateDir`:
//   faults                 turns on the planned faults (a lab whose catalogue was scanned starts
//                          without): the edges and the wire's delays as planned, a cut line kept cut
//   move IP COLO           the edges at IP answer as data centre COLO from now on
//   kill IP                the edges at IP stop listening (connections are refused)
//   bandwidth IP FACTOR    the edges at IP deliver FACTOR (0.01 to 100) times their planned
//                          bandwidth from now on, whatever an earlier change set; `all` for IP: every
//                          edge. An edge planned without a limit stays without; downloads already
//                          running keep their pace.
//   down                   the wire drops every packet between the client's namespace and the
//                          network's (edges, API instances, name service, notify receiver): a cut
//                          line, where connects time out; open connections stall
//   up                     the wire carries them again
// then has the farm and the wire apply what changed, and returns once both have. 0 on success;
// 2 with a message on a change it cannot make (nothing is changed then).
int alter(const std::string& stateDir, const std::vector<std::string>& changes);

// What `alter` changes, as read from the state directory: the farm's configuration and the
// wire's rules, each live and as planned.
struct LabConfig {
  boost::json::value farm, plannedFarm;     // edges.live.json, edges.json
  std::string wireRules, plannedWireRules;  // wire.live.rules, wire.rules
};

// Applies `changes` to `lab` in order. "" on success, else the message naming the first change
// it cannot make (`lab` is then partly changed and must not be written).
std::string applyChanges(LabConfig& lab, const std::vector<std::string>& changes);

// Whether the wire's rules cut the line (the rule "down").
bool wireIsDown(const std::string& rules);

}  // namespace quarlo::lab
