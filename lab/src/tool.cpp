// quarlo-lab-tool: the lab's planner and reporter.
//
//   quarlo-lab-tool plan SCENARIO.json SETTINGS.json DIR DATA_DIR   write a lab instance's files into DIR
//   quarlo-lab-tool report TRUTH.json RESULT.csv [--top N] [--json]  the ranking beside the truth
#include <cstdio>
#include <cstdlib>
#include <string>

#include "plan.hpp"
#include "report.hpp"

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "plan" && argc == 6) {
    const auto settings = quarlo::lab::loadSettings(argv[3]);
    const auto plan = quarlo::lab::makePlan(argv[2], settings, argv[5]);
    quarlo::lab::writePlan(plan, argv[4]);
    return 0;
  }
  if (command == "report" && argc >= 4) {
    std::size_t top = 20;
    bool json = false;
    for (int i = 4; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--top" && i + 1 < argc) top = static_cast<std::size_t>(std::atol(argv[++i]));
      else if (arg == "--json") json = true;
      else return std::fprintf(stderr, "report: unknown option %s\n", arg.c_str()), 2;
    }
    return quarlo::lab::report(argv[2], argv[3], top, json);
  }
  std::fprintf(stderr,
               "usage: quarlo-lab-tool plan SCENARIO.json SETTINGS.json DIR DATA_DIR\n"
               "       quarlo-lab-tool report TRUTH.json RESULT.csv [--top N] [--json]\n");
  return 2;
}
