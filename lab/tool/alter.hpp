#pragma once
// Changes a running lab's network under the tool: the edge farm re-reads edges.live.json and
// the wire wire.live.rules on SIGHUP.
#include <string>
#include <vector>

namespace quarlo::lab {

// Applies changes, in order, to the lab whose state directory is `stateDir`:
//   faults         turns on the planned faults (a lab whose catalogue was scanned starts without)
//   move IP COLO   the edges at IP answer as data centre COLO from now on
//   kill IP        the edges at IP stop listening (connections are refused)
// then has the farm and the wire apply them, and returns once the farm has. 0 on success; 2
// with a message on a change it cannot make (nothing is changed then).
int alter(const std::string& stateDir, const std::vector<std::string>& changes);

}  // namespace quarlo::lab
