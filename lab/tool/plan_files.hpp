#pragma once
// The files a lab instance starts from, each written by its own writer from the plan: the wire's
// rules, the namespaces' interface commands, the name service's, the edge farm's and the API
// instances' configurations, the lab script's settings and the ground truth.
#include <optional>
#include <string>
#include <vector>

#include "tool/plan.hpp"

namespace quarlo::lab {

// One generated file: its name inside the lab's directory and its writer. A writer returns
// nothing when this plan has no use for its file. `dir` is where the files go; certificates
// are made under dir/certs by the lab script from certs.tsv.
struct PlanFile {
  const char* name;
  std::optional<std::string> (*write)(const Plan& plan, const std::string& dir);
};

// Every file a lab instance is made from. A new program in the lab gets its configuration by
// one more writer and one more entry here.
const std::vector<PlanFile>& planFiles();

// Writes every file of planFiles() that this plan uses into `dir`.
void writePlan(const Plan& plan, const std::string& dir);

}  // namespace quarlo::lab
