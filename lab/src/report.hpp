#pragma once
// Compares quarlo's result file with the lab's ground truth.
#include <cstdint>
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

// Prints the ranking beside the truth, the correlations and what passed unexpectedly.
// `top` rows are listed; with `json` a one-line summary follows for scripts.
int report(const std::string& truthPath, const std::string& csvPath, std::size_t top, bool json);

}  // namespace quarlo::lab
