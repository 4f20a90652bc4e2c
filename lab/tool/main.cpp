// quarlo-lab-tool: the lab's planner and reporter.
//
//   quarlo-lab-tool plan SCENARIO.json SETTINGS.json DIR DATA_DIR   write a lab instance's files into DIR
//   quarlo-lab-tool report TRUTH.json RESULT.csv [--top N] [--json] [--html FILE] [--outcome FILE]
//                                                   the ranking beside the truth, and a page of it
//   quarlo-lab-tool connect-load ADDRESS PORT RATE SECONDS [RTT_MS]    connect-time distribution under load
//   quarlo-lab-tool stamp COMMAND...                                   time-stamped output and peak memory
//   quarlo-lab-tool alter STATE_DIR CHANGE...                          change the running lab (see alter.hpp)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tool/alter.hpp"
#include "tool/measure.hpp"
#include "tool/plan.hpp"
#include "tool/plan_files.hpp"
#include "tool/report.hpp"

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
    std::string html, outcome;
    for (int i = 4; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--top" && i + 1 < argc) top = static_cast<std::size_t>(std::atol(argv[++i]));
      else if (arg == "--json") json = true;
      else if (arg == "--html" && i + 1 < argc) html = argv[++i];
      else if (arg == "--outcome" && i + 1 < argc) outcome = argv[++i];
      else return std::fprintf(stderr, "report: unknown option %s\n", arg.c_str()), 2;
    }
    return quarlo::lab::report(argv[2], argv[3], top, json, html, outcome);
  }
  if (command == "connect-load" && (argc == 6 || argc == 7))
    return quarlo::lab::connectLoad(argv[2], std::atoi(argv[3]), std::atof(argv[4]), std::atof(argv[5]),
                                    argc == 7 ? std::atof(argv[6]) : 0);
  if (command == "stamp" && argc >= 3) return quarlo::lab::stampLines(argv + 2);
  if (command == "alter" && argc >= 4) return quarlo::lab::alter(argv[2], {argv + 3, argv + argc});
  std::fprintf(stderr,
               "usage: quarlo-lab-tool plan SCENARIO.json SETTINGS.json DIR DATA_DIR\n"
               "       quarlo-lab-tool report TRUTH.json RESULT.csv [--top N] [--json] [--html FILE] [--outcome FILE]\n"
               "       quarlo-lab-tool connect-load ADDRESS PORT RATE SECONDS [RTT_MS]\n"
               "       quarlo-lab-tool stamp COMMAND...\n"
               "       quarlo-lab-tool alter STATE_DIR faults | move IP COLO | kill IP ...\n");
  return 2;
}
