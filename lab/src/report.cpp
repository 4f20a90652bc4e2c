#include "report.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <numeric>
#include <sstream>

#include "common.hpp"

namespace quarlo::lab {
namespace {

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, ',')) out.push_back(field);
  if (!line.empty() && line.back() == ',') out.emplace_back();
  return out;
}

std::vector<double> ranks(const std::vector<double>& v) {
  std::vector<std::size_t> order(v.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return v[a] < v[b]; });
  std::vector<double> r(v.size());
  for (std::size_t i = 0; i < order.size();) {
    std::size_t j = i;
    while (j + 1 < order.size() && v[order[j + 1]] == v[order[i]]) ++j;
    const double mean = (static_cast<double>(i) + static_cast<double>(j)) / 2 + 1;
    for (std::size_t k = i; k <= j; ++k) r[order[k]] = mean;
    i = j + 1;
  }
  return r;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const double pos = p * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(pos));
  const auto hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

struct TrueEdge {
  std::string colo;
  double rttMs = 0, bandwidth = 0;
  bool tls = false, passes = false;
  std::int64_t sourcePort = 0;
  std::string faults;  // the injected faults, joined with "+"; empty for a healthy edge
};

// What the tool did with the edges of one injected fault.
struct FaultOutcome {
  std::size_t edges = 0, kept = 0, keptWithoutSourcePort = 0;
};

}  // namespace

std::string readResultCsv(const std::string& path, std::vector<CsvRow>& rows, bool& hasSpeed) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot read " + path;
  std::string line;
  if (!std::getline(in, line)) return path + " is empty";
  if (line.rfind("\xEF\xBB\xBF", 0) != 0) return path + " does not start with a byte-order mark";
  const auto header = split(line.substr(3));
  if (header.size() != 9 && header.size() != 10)
    return path + ": a header of " + std::to_string(header.size()) + " columns";
  hasSpeed = header.size() == 10;
  rows.clear();
  while (std::getline(in, line)) {
    const auto f = split(line);
    if (f.size() != header.size()) return path + ": a row of " + std::to_string(f.size()) + " columns: " + line;
    CsvRow r;
    try {
      r.ip = f[0];
      r.port = std::stoll(f[1]);
      r.sourcePort = std::stoll(f[2]);
      r.tls = f[3] == "true";
      r.dataCenter = f[4], r.region = f[5], r.country = f[6], r.city = f[7];
      r.tcpMs = std::stoll(f[8]);
      if (hasSpeed) r.speedMBs = std::stod(f[9]);
    } catch (const std::exception&) {
      return path + ": a malformed row: " + line;
    }
    rows.push_back(std::move(r));
  }
  return "";
}

double spearman(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size() || a.size() < 2) return NAN;
  const auto ra = ranks(a), rb = ranks(b);
  const double n = static_cast<double>(a.size());
  const double ma = std::accumulate(ra.begin(), ra.end(), 0.0) / n, mb = std::accumulate(rb.begin(), rb.end(), 0.0) / n;
  double cov = 0, va = 0, vb = 0;
  for (std::size_t i = 0; i < ra.size(); ++i) {
    cov += (ra[i] - ma) * (rb[i] - mb);
    va += (ra[i] - ma) * (ra[i] - ma);
    vb += (rb[i] - mb) * (rb[i] - mb);
  }
  return va == 0 || vb == 0 ? NAN : cov / std::sqrt(va * vb);
}

int report(const std::string& truthPath, const std::string& csvPath, std::size_t top, bool json) {
  const bj::value truth = loadJson(truthPath);
  std::map<std::string, TrueEdge> edges;
  std::size_t candidates = 0, expected = 0;
  for (const auto& v : list(truth.as_object(), "edges")) {
    const auto& o = v.as_object();
    if (!flag(o, "candidate", true)) continue;
    TrueEdge e;
    e.colo = text(o, "colo");
    e.rttMs = real(o, "rtt_ms");
    e.bandwidth = real(o, "bandwidth_mb_s");
    e.tls = flag(o, "tls");
    e.passes = flag(o, "passes");
    e.sourcePort = integer(o, "expected_source_port");
    for (const auto& f : list(o, "faults")) e.faults += (e.faults.empty() ? "" : "+") + std::string(f.as_string());
    ++candidates;
    expected += e.passes;
    edges[text(o, "ip") + "|" + std::to_string(integer(o, "port"))] = e;
  }
  std::vector<CsvRow> rows;
  bool hasSpeed = false;
  if (const std::string err = readResultCsv(csvPath, rows, hasSpeed); !err.empty()) {
    std::printf("report: %s\n", err.c_str());
    return 1;
  }

  std::printf("\n%-4s %-26s %-5s %-4s %-4s %9s %9s %11s %11s\n", "rank", "address", "port", "TLS", "DC", "TCP ms",
              "true RTT", hasSpeed ? "speed MB/s" : "", hasSpeed ? "true MB/s" : "");
  std::vector<double> measuredSpeed, trueSpeed, measuredTcp, trueRtt, tcpMinusRtt;
  std::size_t unknown = 0, unexpected = 0, wrongColo = 0, wrongSourcePort = 0;
  std::map<std::string, FaultOutcome> faults;
  for (const auto& [key, e] : edges)
    if (!e.faults.empty()) ++faults[e.faults].edges;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const CsvRow& r = rows[i];
    auto it = edges.find(r.ip + "|" + std::to_string(r.port));
    if (it == edges.end()) {
      ++unknown;
      continue;
    }
    const TrueEdge& e = it->second;
    unexpected += !e.passes;
    if (!e.faults.empty()) {
      ++faults[e.faults].kept;
      faults[e.faults].keptWithoutSourcePort += r.sourcePort == 0;
    }
    wrongColo += r.dataCenter != e.colo;
    wrongSourcePort += r.sourcePort != e.sourcePort;
    measuredTcp.push_back(static_cast<double>(r.tcpMs));
    trueRtt.push_back(e.rttMs);
    // The file keeps whole milliseconds, cut down: on average the true figure is half a millisecond more.
    tcpMinusRtt.push_back(static_cast<double>(r.tcpMs) + 0.5 - e.rttMs);
    if (hasSpeed && r.speedMBs > 0) {
      measuredSpeed.push_back(r.speedMBs);
      trueSpeed.push_back(e.bandwidth);
    }
    if (i < top) {
      char speed[32] = "", tspeed[32] = "";
      if (hasSpeed) {
        std::snprintf(speed, sizeof speed, "%.2f", r.speedMBs);
        std::snprintf(tspeed, sizeof tspeed, "%.2f", e.bandwidth);
      }
      const std::string note = r.dataCenter != e.colo ? "  (true DC " + e.colo + ")" : "";
      std::printf("%-4zu %-26s %-5lld %-4s %-4s %9lld %9.1f %11s %11s%s\n", i + 1, r.ip.c_str(),
                  static_cast<long long>(r.port), r.tls ? "yes" : "no", r.dataCenter.c_str(),
                  static_cast<long long>(r.tcpMs), e.rttMs, speed, tspeed, note.c_str());
    }
  }
  if (rows.size() > top) std::printf("... %zu more\n", rows.size() - top);

  std::vector<double> ratio;
  for (std::size_t i = 0; i < measuredSpeed.size(); ++i) ratio.push_back(measuredSpeed[i] / trueSpeed[i]);
  const double rhoSpeed = spearman(measuredSpeed, trueSpeed);
  const double rhoRtt = spearman(measuredTcp, trueRtt);
  std::printf("\ncandidates %zu, expected to pass %zu, passed %zu (%zu not expected, %zu unknown)\n", candidates,
              expected, rows.size(), unexpected, unknown);
  std::printf("data centre wrong in %zu rows, source port wrong in %zu rows\n", wrongColo, wrongSourcePort);
  if (!faults.empty()) std::printf("injected faults, and what quarlo did with those edges:\n");
  for (const auto& [fault, o] : faults) {
    std::string what;
    if (o.edges > o.kept) what = std::to_string(o.edges - o.kept) + " dropped";
    if (o.kept > 0) {
      what += (what.empty() ? "" : ", ") + std::to_string(o.kept) + " kept";
      if (o.keptWithoutSourcePort > 0) what += " (" + std::to_string(o.keptWithoutSourcePort) + " with source port 0)";
    }
    std::printf("  %-20s %3zu %s: %s\n", fault.c_str(), o.edges, o.edges == 1 ? "edge" : "edges", what.c_str());
  }
  std::printf("rank correlation (Spearman) of measured TCP time and true RTT: %.3f\n", rhoRtt);
  if (hasSpeed)
    std::printf(
        "rank correlation (Spearman) of measured and true speed: %.3f over %zu measured addresses; measured/true "
        "median %.3f, p10 %.3f, p90 %.3f\n",
        rhoSpeed, measuredSpeed.size(), percentile(ratio, 0.5), percentile(ratio, 0.1), percentile(ratio, 0.9));
  std::printf(
      "TCP time minus true RTT (ms, +-0.5 from the file's whole milliseconds): p50 %.2f, p90 %.2f, p99 %.2f, max "
      "%.2f\n",
      percentile(tcpMinusRtt, 0.5), percentile(tcpMinusRtt, 0.9), percentile(tcpMinusRtt, 0.99),
      percentile(tcpMinusRtt, 1.0));
  if (json)
    std::printf(
        "{\"candidates\":%zu,\"expected\":%zu,\"passed\":%zu,\"unexpected\":%zu,\"wrong_colo\":%zu,\"rho_speed\":%.4f,"
        "\"rho_rtt\":%.4f,\"speed_ratio_p50\":%.4f,\"speed_ratio_p10\":%.4f,\"speed_ratio_p90\":%.4f,"
        "\"tcp_minus_rtt_p50\":%.3f,\"tcp_minus_rtt_p90\":%.3f,\"tcp_minus_rtt_p99\":%.3f}\n",
        candidates, expected, rows.size(), unexpected, wrongColo, rhoSpeed, rhoRtt, percentile(ratio, 0.5),
        percentile(ratio, 0.1), percentile(ratio, 0.9), percentile(tcpMinusRtt, 0.5), percentile(tcpMinusRtt, 0.9),
        percentile(tcpMinusRtt, 0.99));
  return 0;
}

}  // namespace quarlo::lab
