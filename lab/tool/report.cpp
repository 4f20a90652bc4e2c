#include "tool/report.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <numeric>
#include <sstream>
#include <tuple>

#include "common/common.hpp"
#include "tool/report_page.hpp"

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

std::string FaultOutcome::text() const {
  std::string what;
  if (edges > kept) what = std::to_string(edges - kept) + " dropped";
  if (kept > 0) {
    what += (what.empty() ? "" : ", ") + std::to_string(kept) + " kept";
    if (keptWithoutSourcePort > 0) what += " (" + std::to_string(keptWithoutSourcePort) + " with source port 0)";
  }
  return what;
}

std::vector<Figure> Comparison::figures() const {
  auto count = [](std::size_t n) { return static_cast<double>(n); };
  std::vector<Figure> out = {
      {"candidates", "candidates", count(candidates), 0},
      {"expected", "expected to pass", count(expected), 0},
      {"passed", "passed", count(passed), 0},
      {"unexpected", "passed, not expected to (false keeps)", count(unexpected), 0},
      {"unknown", "passed, no candidate of the lab", count(unknown), 0},
      {"wrong_colo", "rows with the wrong data centre", count(wrongColo), 0},
      {"wrong_source_port", "rows with the wrong source port", count(wrongSourcePort), 0},
  };
  if (hasSpeed) {
    out.push_back({"rho_speed", "rank correlation of measured and true speed", rhoSpeed, 4});
    out.push_back({"speed_measured", "addresses with a measured speed", count(speedMeasured), 0});
    out.push_back({"speed_ratio_p50", "measured/true speed, median", ratioP50, 4});
    out.push_back({"speed_ratio_p10", "measured/true speed, p10", ratioP10, 4});
    out.push_back({"speed_ratio_p90", "measured/true speed, p90", ratioP90, 4});
  }
  out.push_back({"rho_rtt", "rank correlation of measured connect time and true RTT", rhoRtt, 4});
  out.push_back({"tcp_minus_rtt_p50", "connect time minus true RTT (ms), median", tcpMinusRttP50, 3});
  out.push_back({"tcp_minus_rtt_p90", "connect time minus true RTT (ms), p90", tcpMinusRttP90, 3});
  out.push_back({"tcp_minus_rtt_p99", "connect time minus true RTT (ms), p99", tcpMinusRttP99, 3});
  out.push_back({"tcp_minus_rtt_max", "connect time minus true RTT (ms), max", tcpMinusRttMax, 3});
  return out;
}

std::size_t Comparison::rankOf(const std::string& ip, std::int64_t port) const {
  for (const auto& r : ranked)
    if (r.row.ip == ip && r.row.port == port) return r.rank;
  return 0;
}

namespace {

// The words of quarlo's outcome file by fault: each candidate it names, found in the truth.
std::string countReasons(const std::string& outcomePath, const std::map<std::string, TruthEdge>& edges, Comparison& c) {
  std::ifstream in(outcomePath, std::ios::binary);
  if (!in) return "cannot read " + outcomePath;
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  boost::system::error_code ec;
  const bj::value doc = bj::parse(text, ec);
  const bj::object* root = ec ? nullptr : doc.if_object();
  const bj::array* candidates = root && root->contains("candidates") ? root->at("candidates").if_array() : nullptr;
  if (!candidates) return outcomePath + ": not an outcome file";
  for (const auto& v : *candidates) {
    const bj::object* o = v.if_object();
    if (!o || !o->contains("ip") || !o->contains("port") || !o->contains("kept"))
      return outcomePath + ": a candidate without ip, port or kept";
    const bj::value& ip = o->at("ip");
    const bj::value& port = o->at("port");
    if (!ip.is_string() || !port.is_int64()) return outcomePath + ": a candidate's ip or port is malformed";
    const auto it = edges.find(std::string(ip.get_string()) + "|" + std::to_string(port.get_int64()));
    if (it == edges.end()) continue;
    const bj::value& kept = o->at("kept");
    const bj::value* reason = o->if_contains("reason");
    std::string word = "kept";
    if (!(kept.is_bool() && kept.get_bool()))
      word = reason && reason->is_string() ? std::string(reason->get_string()) : std::string("?");
    ++c.reasons[it->second.faults][word];
  }
  return "";
}

}  // namespace

std::string compare(const std::string& truthPath, const std::string& csvPath, Comparison& c,
                    const std::string& outcomePath) {
  c = {};
  const bj::value truth = loadJson(truthPath);
  std::map<std::string, TruthEdge> edges;
  for (const auto& v : list(truth.as_object(), "edges")) {
    const auto& o = v.as_object();
    if (!flag(o, "candidate", true)) continue;
    TruthEdge e;
    e.ip = text(o, "ip");
    e.port = integer(o, "port");
    e.colo = text(o, "colo");
    e.rttMs = real(o, "rtt_ms");
    e.bandwidth = real(o, "bandwidth_mb_s");
    e.tls = flag(o, "tls");
    e.passes = flag(o, "passes");
    e.sourcePort = integer(o, "expected_source_port");
    for (const auto& f : list(o, "faults")) {
      if (!e.faults.empty()) e.faults += '+';
      e.faults += f.as_string();
    }
    ++c.candidates;
    c.expected += e.passes;
    if (e.passes) c.trueBest.push_back(e);
    if (!e.faults.empty()) ++c.faults[e.faults].edges;
    edges[e.ip + "|" + std::to_string(e.port)] = e;
  }
  std::vector<CsvRow> rows;
  if (std::string err = readResultCsv(csvPath, rows, c.hasSpeed); !err.empty()) return err;
  c.passed = rows.size();

  std::vector<double> measuredSpeed, trueSpeed, measuredTcp, trueRtt, tcpMinusRtt, ratio;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto it = edges.find(rows[i].ip + "|" + std::to_string(rows[i].port));
    if (it == edges.end()) {
      ++c.unknown;
      continue;
    }
    const RankedEdge& r = c.ranked.emplace_back(RankedEdge{i + 1, rows[i], it->second});
    const TruthEdge& e = r.truth;
    c.unexpected += !e.passes;
    if (!e.faults.empty()) {
      ++c.faults[e.faults].kept;
      c.faults[e.faults].keptWithoutSourcePort += r.row.sourcePort == 0;
    }
    c.wrongColo += r.row.dataCenter != e.colo;
    c.wrongSourcePort += r.row.sourcePort != e.sourcePort;
    measuredTcp.push_back(static_cast<double>(r.row.tcpMs));
    trueRtt.push_back(e.rttMs);
    // The file keeps whole milliseconds, cut down: on average the true figure is half a millisecond more.
    tcpMinusRtt.push_back(static_cast<double>(r.row.tcpMs) + 0.5 - e.rttMs);
    if (c.hasSpeed && r.speedMeasured()) {
      measuredSpeed.push_back(r.row.speedMBs);
      trueSpeed.push_back(e.bandwidth);
      ratio.push_back(r.row.speedMBs / e.bandwidth);
    }
  }
  // The truth's own ranking, by the figure the tool ranks by: speed when it measured speed.
  std::sort(c.trueBest.begin(), c.trueBest.end(), [&](const TruthEdge& a, const TruthEdge& b) {
    if (c.hasSpeed && a.bandwidth != b.bandwidth) return a.bandwidth > b.bandwidth;
    if (a.rttMs != b.rttMs) return a.rttMs < b.rttMs;
    return std::tie(a.ip, a.port) < std::tie(b.ip, b.port);
  });
  c.rhoSpeed = spearman(measuredSpeed, trueSpeed);
  c.rhoRtt = spearman(measuredTcp, trueRtt);
  c.speedMeasured = measuredSpeed.size();
  c.ratioP50 = percentile(ratio, 0.5);
  c.ratioP10 = percentile(ratio, 0.1);
  c.ratioP90 = percentile(ratio, 0.9);
  c.tcpMinusRttP50 = percentile(tcpMinusRtt, 0.5);
  c.tcpMinusRttP90 = percentile(tcpMinusRtt, 0.9);
  c.tcpMinusRttP99 = percentile(tcpMinusRtt, 0.99);
  c.tcpMinusRttMax = percentile(tcpMinusRtt, 1.0);
  if (!outcomePath.empty()) return countReasons(outcomePath, edges, c);
  return "";
}

void printSummary(const Comparison& c, std::size_t top) {
  std::printf("\n%-4s %-26s %-5s %-4s %-4s %9s %9s %11s %11s\n", "rank", "address", "port", "TLS", "DC", "TCP ms",
              "true RTT", c.hasSpeed ? "speed MB/s" : "", c.hasSpeed ? "true MB/s" : "");
  for (const RankedEdge& r : c.ranked) {
    if (r.rank > top) break;
    char speed[32] = "", tspeed[32] = "";
    if (c.hasSpeed) {
      std::snprintf(speed, sizeof speed, "%.2f", r.row.speedMBs);
      std::snprintf(tspeed, sizeof tspeed, "%.2f", r.truth.bandwidth);
    }
    const std::string note = r.row.dataCenter != r.truth.colo ? "  (true DC " + r.truth.colo + ")" : "";
    std::printf("%-4zu %-26s %-5lld %-4s %-4s %9lld %9.1f %11s %11s%s\n", r.rank, r.row.ip.c_str(),
                static_cast<long long>(r.row.port), r.row.tls ? "yes" : "no", r.row.dataCenter.c_str(),
                static_cast<long long>(r.row.tcpMs), r.truth.rttMs, speed, tspeed, note.c_str());
  }
  if (c.passed > top) std::printf("... %zu more\n", c.passed - top);

  std::printf("\ncandidates %zu, expected to pass %zu, passed %zu (%zu not expected, %zu unknown)\n", c.candidates,
              c.expected, c.passed, c.unexpected, c.unknown);
  std::printf("data centre wrong in %zu rows, source port wrong in %zu rows\n", c.wrongColo, c.wrongSourcePort);
  if (!c.faults.empty()) std::printf("injected faults, and what quarlo did with those edges:\n");
  for (const auto& [fault, o] : c.faults)
    std::printf("  %-20s %3zu %s: %s\n", fault.c_str(), o.edges, o.edges == 1 ? "edge" : "edges", o.text().c_str());
  if (!c.reasons.empty()) std::printf("the reasons quarlo's outcome file gives, by injected fault:\n");
  for (const auto& [fault, words] : c.reasons)
    for (const auto& [word, count] : words)
      std::printf("  %-20s %-12s %3zu\n", fault.empty() ? "(none)" : fault.c_str(), word.c_str(), count);
  std::printf("rank correlation (Spearman) of measured TCP time and true RTT: %.3f\n", c.rhoRtt);
  if (c.hasSpeed)
    std::printf(
        "rank correlation (Spearman) of measured and true speed: %.3f over %zu measured addresses; measured/true "
        "median %.3f, p10 %.3f, p90 %.3f\n",
        c.rhoSpeed, c.speedMeasured, c.ratioP50, c.ratioP10, c.ratioP90);
  std::printf(
      "TCP time minus true RTT (ms, +-0.5 from the file's whole milliseconds): p50 %.2f, p90 %.2f, p99 %.2f, max "
      "%.2f\n",
      c.tcpMinusRttP50, c.tcpMinusRttP90, c.tcpMinusRttP99, c.tcpMinusRttMax);
}

std::string formatFigure(const Figure& f) {
  if (std::isnan(f.value)) return "";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", f.decimals, f.value);
  return buf;
}

std::string summaryJson(const Comparison& c) {
  std::string out = "{";
  for (const Figure& f : c.figures()) {
    const std::string value = formatFigure(f);
    out.append("\"").append(f.key).append("\":").append(value.empty() ? "null" : value).append(",");
  }
  out += "\"faults\":{";
  for (const auto& [fault, o] : c.faults) {
    out += bj::serialize(bj::value(fault)) + ":{\"edges\":" + std::to_string(o.edges) +
           ",\"kept\":" + std::to_string(o.kept) +
           ",\"kept_without_source_port\":" + std::to_string(o.keptWithoutSourcePort) + "},";
  }
  if (out.back() == ',') out.pop_back();
  return out + "}}";
}

int report(const std::string& truthPath, const std::string& csvPath, std::size_t top, bool json,
           const std::string& htmlPath, const std::string& outcomePath) {
  Comparison c;
  if (const std::string err = compare(truthPath, csvPath, c, outcomePath); !err.empty()) {
    std::printf("report: %s\n", err.c_str());
    return 1;
  }
  printSummary(c, top);
  int status = 0;
  if (!htmlPath.empty()) {
    const PageOutcome page = writeReportPage(c, htmlPath);
    if (page.written)
      std::printf("report page: %s%s\n", std::filesystem::absolute(htmlPath).c_str(),
                  page.problem.empty() ? "" : (" (without its charts: " + page.problem + ")").c_str());
    else std::printf("report page not written: %s\n", page.problem.c_str());
    status = page.problem.empty() ? 0 : 1;
  }
  if (json) std::printf("%s\n", summaryJson(c).c_str());
  return status;
}

}  // namespace quarlo::lab
