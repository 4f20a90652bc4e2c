#pragma once
// The report page: one self-contained HTML file that shows a comparison with charts drawn by
// gnuplot (as inline SVG), the two top tens, the faults' outcomes and the headline figures.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "net/expected.hpp"
#include "tool/report.hpp"

namespace quarlo::lab {

struct PageOptions {
  std::string gnuplot = "gnuplot";  // looked up on PATH
  std::chrono::seconds limit{60};   // for gnuplot's whole run
};

struct PageOutcome {
  bool written = false;
  std::string problem;  // why the page is missing or has no charts; empty when all went well
};

// Writes the page to `path`, replacing it whole. When gnuplot cannot draw, the page still has
// its tables and says why the charts are missing.
PageOutcome writeReportPage(const Comparison& c, const std::string& path, const PageOptions& options = {});

// Runs gnuplot with `script` on its standard input and `dir` as its working directory, where the
// script finds its data files and leaves its output. Ends it once `limit` has passed.
Status runGnuplot(const std::string& program, const std::filesystem::path& dir, const std::string& script,
                  std::chrono::seconds limit);

// gnuplot's SVG output ready to sit inside an HTML page beside others: the XML prolog gone and
// every id (and reference to one) given `prefix`, so two charts' ids never clash.
std::string inlineSvg(const std::string& svg, const std::string& prefix);

}  // namespace quarlo::lab
