#pragma once
// Compares quarlo's result file with the lab's ground truth. The comparison is computed once;
// the terminal summary and the report page both show it.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quarlo::lab {

struct CsvRow {
  std::string ip;
  std::int64_t port = 0, sourcePort = 0;
  bool tls = false;
  std::string dataCenter, region, country, city;
  std::int64_t tcpMs = 0;
  double speedMBs = -1;  // -1: the file has no speed column
};

// Reads the result file: byte-order mark, the header, one row per address. Empty error on success.
std::string readResultCsv(const std::string& path, std::vector<CsvRow>& rows, bool& hasSpeed);

// Spearman's rank correlation (ties get their mean rank); NaN for fewer than two pairs.
double spearman(const std::vector<double>& a, const std::vector<double>& b);

// One candidate of the lab's ground truth.
struct TruthEdge {
  std::string ip;
  std::int64_t port = 0;
  std::string colo;
  double rttMs = 0, bandwidth = 0;
  bool tls = false, passes = false;
  std::int64_t sourcePort = 0;
  std::string faults;  // the injected faults, joined with "+"; empty for a healthy edge
};

// A row of the result file that names a candidate of the truth.
struct RankedEdge {
  std::size_t rank = 0;  // 1 for the result file's first row
  CsvRow row;
  TruthEdge truth;
  bool speedMeasured() const { return row.speedMBs > 0; }
};

// What the tool did with the edges of one injected fault.
struct FaultOutcome {
  std::size_t edges = 0, kept = 0, keptWithoutSourcePort = 0;
  std::string text() const;  // "2 dropped, 1 kept (1 with source port 0)"
};

// A headline figure: its key in the summary's JSON line and the page's element id.
struct Figure {
  std::string key, label;
  double value = 0;  // NaN when it could not be computed
  int decimals = 0;  // 0: a count
};

struct Comparison {
  bool hasSpeed = false;
  std::size_t candidates = 0, expected = 0, passed = 0;
  std::size_t unknown = 0, unexpected = 0, wrongColo = 0, wrongSourcePort = 0;
  std::vector<RankedEdge> ranked;              // the result's rows in its order, unknown addresses left out
  std::vector<TruthEdge> trueBest;             // the edges that should pass, best first
  std::map<std::string, FaultOutcome> faults;  // by fault
  // With quarlo's outcome file (-explain): by fault ("" for a healthy edge), the words the file
  // gives those edges ("kept" for a kept one) and how many edges got each.
  std::map<std::string, std::map<std::string, std::size_t>> reasons;
  double rhoRtt = 0, rhoSpeed = 0;                  // rank correlations
  std::size_t speedMeasured = 0;                    // rows with a measured speed
  double ratioP50 = 0, ratioP10 = 0, ratioP90 = 0;  // measured/true speed
  double tcpMinusRttP50 = 0, tcpMinusRttP90 = 0, tcpMinusRttP99 = 0, tcpMinusRttMax = 0;

  // The headline figures in the order the JSON line gives them.
  std::vector<Figure> figures() const;
  // Where the tool ranked an address: 0 when it is not in the result.
  std::size_t rankOf(const std::string& ip, std::int64_t port) const;
};

// A figure as the JSON line and the page give it; "" when it could not be computed.
std::string formatFigure(const Figure& f);

// Reads both files and compares them, and with `outcomePath` the outcome file's reasons. Empty
// error on success.
std::string compare(const std::string& truthPath, const std::string& csvPath, Comparison& out,
                    const std::string& outcomePath = "");

// Prints the ranking beside the truth (`top` rows), the correlations and what passed unexpectedly.
void printSummary(const Comparison& c, std::size_t top);

// The figures and the faults' outcomes as one line of JSON, for scripts.
std::string summaryJson(const Comparison& c);

// `quarlo-lab-tool report`: the summary, with `json` a JSON line after it, and with `htmlPath`
// the report page (whose path the summary names).
int report(const std::string& truthPath, const std::string& csvPath, std::size_t top, bool json,
           const std::string& htmlPath, const std::string& outcomePath = "");

}  // namespace quarlo::lab
