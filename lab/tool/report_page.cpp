#include "tool/report_page.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "common/common.hpp"
#include "net/html.hpp"
#include "net/os.hpp"

extern char** environ;

namespace quarlo::lab {
namespace fs = std::filesystem;
using net::escapeHtml;

namespace {

// Colours told apart at a glance, one per data centre; past the last, the shapes change too.
constexpr const char* kColours[] = {"1f77b4", "ff7f0e", "2ca02c", "d62728", "9467bd", "8c564b",
                                    "e377c2", "17becf", "bcbd22", "393b79", "7f7f7f", "000000"};
constexpr int kShapes[] = {7, 5, 9, 13, 11};  // filled circle, square, triangle, pentagon, triangle down
constexpr std::size_t kTop = 10;

// A scratch directory that goes with this object, whatever happens in between.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "quarlo-report-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A data centre's name as a gnuplot string: the result file's names come from the edges, so only
// plain characters go into the script.
std::string plotTitle(const std::string& name) {
  std::string out;
  for (char ch : name.substr(0, 16)) out += std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' ? ch : '?';
  return "\"" + (out.empty() ? std::string("?") : out) + "\"";
}

std::string number(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string address(const std::string& ip, std::int64_t port) {
  return (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

// One scatter chart: measured against true, a point per edge coloured by its true data centre,
// and the diagonal where the two agree. Writes its data files into `dir` and gives its script,
// or "" when it has no points.
struct Chart {
  std::string name, xLabel, yLabel;
  double (*truth)(const RankedEdge&);
  double (*measured)(const RankedEdge&);
  bool (*shown)(const RankedEdge&);
};

std::string chartScript(const Chart& chart, const std::vector<RankedEdge>& ranked,
                        const std::map<std::string, std::size_t>& colourOf, const fs::path& dir) {
  std::map<std::string, std::ostringstream> byColo;
  double top = 0;
  for (const RankedEdge& r : ranked) {
    if (!chart.shown(r)) continue;
    const double x = chart.truth(r), y = chart.measured(r);
    byColo[r.truth.colo] << x << ' ' << y << '\n';
    top = std::max({top, x, y});
  }
  if (byColo.empty()) return "";
  top = top > 0 ? top * 1.05 : 1;
  std::string script = "set output '" + chart.name + ".svg'\n" + "set xlabel '" + chart.xLabel + "'\n" +
                       "set ylabel '" + chart.yLabel + "'\n" + "set xrange [0:" + number(top, 3) + "]\n" +
                       "set yrange [0:" + number(top, 3) + "]\n" + "plot ";
  for (const auto& [colo, points] : byColo) {
    const std::size_t i = colourOf.at(colo);
    // '#20RRGGBB': a little see-through, so points on top of each other still show.
    const std::string file = chart.name + "-" + std::to_string(i) + ".dat";
    std::ofstream(dir / file) << points.str();
    script += "'" + file + "' using 1:2 with points pt " +
              std::to_string(kShapes[i / std::size(kColours) % std::size(kShapes)]) + " ps 0.9 lc rgb '#20" +
              kColours[i % std::size(kColours)] + "' title " + plotTitle(colo) + ", \\\n  ";
  }
  return script + "x with lines dt 2 lw 1.5 lc rgb '#333333' title 'measured = true'\nunset output\n";
}

std::string figuresSection(const Comparison& c) {
  std::string out = "<section id=\"headline\"><h2>Headline figures</h2><table class=\"figures\">";
  for (const Figure& f : c.figures()) {
    const std::string value = formatFigure(f);
    const bool alarm = (f.key == "unexpected" || f.key == "unknown") && f.value > 0;
    out += "<tr><th>" + escapeHtml(f.label) + "</th><td id=\"figure-" + f.key + "\" data-value=\"" + value + "\"" +
           (alarm ? " class=\"alarm\"" : "") + ">" + (value.empty() ? "n/a" : value) + "</td></tr>";
  }
  return out + "</table></section>";
}

std::string toolTopTable(const Comparison& c) {
  std::map<std::string, std::size_t> trueRank;
  for (std::size_t i = 0; i < c.trueBest.size(); ++i) trueRank[address(c.trueBest[i].ip, c.trueBest[i].port)] = i + 1;
  std::string out =
      "<table id=\"tool-top\"><caption>quarlo's top ten</caption><tr><th>rank</th><th>address</th>"
      "<th>DC</th><th>connect ms</th>";
  if (c.hasSpeed) out += "<th>MB/s</th><th>true MB/s</th>";
  out += "<th>true rank</th></tr>";
  for (const RankedEdge& r : c.ranked) {
    if (r.rank > kTop) break;
    const std::string addr = address(r.row.ip, r.row.port);
    const auto t = trueRank.find(addr);
    out += "<tr class=\"tool-top\" data-ip=\"" + escapeHtml(r.row.ip) + "\" data-port=\"" + std::to_string(r.row.port) +
           "\" data-rank=\"" + std::to_string(r.rank) + "\"><td>" + std::to_string(r.rank) + "</td><td>" +
           escapeHtml(addr) + "</td><td>" + escapeHtml(r.row.dataCenter) +
           (r.row.dataCenter != r.truth.colo ? " (true " + escapeHtml(r.truth.colo) + ")" : "") + "</td><td>" +
           std::to_string(r.row.tcpMs) + "</td>";
    if (c.hasSpeed) out += "<td>" + number(r.row.speedMBs, 2) + "</td><td>" + number(r.truth.bandwidth, 2) + "</td>";
    out += t == trueRank.end() ? "<td class=\"alarm\">should fail</td>" : "<td>" + std::to_string(t->second) + "</td>";
    out += "</tr>";
  }
  return out + "</table>";
}

std::string trueTopTable(const Comparison& c) {
  std::string out =
      "<table id=\"true-top\"><caption>the true top ten</caption><tr><th>rank</th><th>address</th>"
      "<th>DC</th><th>RTT ms</th>";
  if (c.hasSpeed) out += "<th>MB/s</th>";
  out += "<th>quarlo's rank</th></tr>";
  for (std::size_t i = 0; i < c.trueBest.size() && i < kTop; ++i) {
    const TruthEdge& e = c.trueBest[i];
    const std::size_t toolRank = c.rankOf(e.ip, e.port);
    out += "<tr class=\"true-top\" data-ip=\"" + escapeHtml(e.ip) + "\" data-port=\"" + std::to_string(e.port) +
           "\" data-rank=\"" + std::to_string(i + 1) + "\"><td>" + std::to_string(i + 1) + "</td><td>" +
           escapeHtml(address(e.ip, e.port)) + "</td><td>" + escapeHtml(e.colo) + "</td><td>" + number(e.rttMs, 1) +
           "</td>";
    if (c.hasSpeed) out += "<td>" + number(e.bandwidth, 2) + "</td>";
    out += toolRank == 0 ? "<td class=\"alarm\">dropped</td>" : "<td>" + std::to_string(toolRank) + "</td>";
    out += "</tr>";
  }
  return out + "</table>";
}

std::string faultsSection(const Comparison& c) {
  std::string out = "<section id=\"faults\"><h2>Injected faults and what quarlo did with those edges</h2>";
  if (c.faults.empty()) return out + "<p>The scenario injects no faults.</p></section>";
  out += "<table><tr><th>fault</th><th>edges</th><th>what quarlo did</th></tr>";
  for (const auto& [fault, o] : c.faults)
    out += "<tr class=\"fault\" data-fault=\"" + escapeHtml(fault) + "\" data-edges=\"" + std::to_string(o.edges) +
           "\" data-kept=\"" + std::to_string(o.kept) + "\" data-kept-without-source-port=\"" +
           std::to_string(o.keptWithoutSourcePort) + "\"><td>" + escapeHtml(fault) + "</td><td>" +
           std::to_string(o.edges) + "</td><td>" + escapeHtml(o.text()) + "</td></tr>";
  return out + "</table></section>";
}

// With the outcome file: the word quarlo gave each fault's edges, and how many got it.
std::string reasonsSection(const Comparison& c) {
  if (c.reasons.empty()) return "";
  std::string out =
      "<section id=\"reasons\"><h2>Why quarlo says it dropped them</h2><p class=\"note\">The reason of each edge "
      "in quarlo's outcome file (-explain), by the fault the lab injected.</p><table><tr><th>fault</th>"
      "<th>reason</th><th>edges</th></tr>";
  for (const auto& [fault, words] : c.reasons) {
    const std::string shown = fault.empty() ? "(none)" : fault;
    for (const auto& [word, count] : words)
      out += "<tr class=\"reason\" data-fault=\"" + escapeHtml(shown) + "\" data-reason=\"" + escapeHtml(word) +
             "\" data-count=\"" + std::to_string(count) + "\"><td>" + escapeHtml(shown) + "</td><td>" +
             escapeHtml(word) + "</td><td>" + std::to_string(count) + "</td></tr>";
  }
  return out + "</table></section>";
}

constexpr const char* kStyle =
    "body{font-family:sans-serif;margin:1.5em auto;max-width:1280px;padding:0 1em;color:#222}"
    "h1{font-size:1.5em}h2{font-size:1.2em;margin-top:1.6em}"
    "table{border-collapse:collapse;margin:.5em 0}th,td{border:1px solid #ccc;padding:.2em .6em;text-align:left}"
    "td{font-variant-numeric:tabular-nums}.row "
    "table{font-size:.9em}caption{font-weight:bold;text-align:left;padding:.3em 0}"
    ".figures td{text-align:right}.alarm{color:#b00;font-weight:bold}"
    ".row{display:flex;flex-wrap:wrap;gap:1.5em;align-items:flex-start}"
    "figure{margin:0;flex:1 1 560px;max-width:640px}figure svg{width:100%;height:auto;display:block}"
    "figcaption{font-weight:bold;margin-bottom:.3em}.note{color:#555}";

}  // namespace

Status runGnuplot(const std::string& program, const fs::path& dir, const std::string& script,
                  std::chrono::seconds limit) {
  const fs::path scriptPath = dir / "plot.gp", errPath = dir / "gnuplot.err";
  {
    std::ofstream out(scriptPath, std::ios::binary);
    out << script;
    if (!out.flush()) return fail("cannot write " + scriptPath.string());
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, scriptPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::string name = program;
  char* argv[] = {name.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc == ENOENT) return fail(program + " is not installed (on Debian: apt-get install gnuplot-nox)");
  if (rc != 0) return fail("cannot run " + program + ": " + std::strerror(rc));

  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return fail("waiting for " + program + ": " + std::strerror(errno));
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return fail(program + " did not finish within " + std::to_string(limit.count()) + " s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string err = readText(errPath.string());
  if (err.size() > 2000) err = "..." + err.substr(err.size() - 2000);
  while (!err.empty() && std::isspace(static_cast<unsigned char>(err.back()))) err.pop_back();
  const std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                            : "signal " + std::to_string(WTERMSIG(status));
  return fail(program + " failed (" + how + ")" + (err.empty() ? "" : ": " + err));
}

std::string inlineSvg(const std::string& svg, const std::string& prefix) {
  std::string out = svg;
  if (const auto prolog = out.find("?>"); out.starts_with("<?xml") && prolog != std::string::npos)
    out.erase(0, prolog + 2);
  for (const std::string_view lead : {"id='", "id=\"", "href='#", "href=\"#", "url(#"}) {
    for (std::size_t at = out.find(lead); at != std::string::npos; at = out.find(lead, at + lead.size())) {
      // Only whole attribute names: " id=" but not "grid="; "xlink:href" ends in "href" too.
      if (lead.starts_with("id") && at > 0 && !std::isspace(static_cast<unsigned char>(out[at - 1]))) continue;
      out.insert(at + lead.size(), prefix);
    }
  }
  return out;
}

PageOutcome writeReportPage(const Comparison& c, const std::string& path, const PageOptions& options) {
  PageOutcome outcome;
  // One colour per data centre, the same in both charts.
  std::map<std::string, std::size_t> colourOf;
  for (const RankedEdge& r : c.ranked) colourOf.emplace(r.truth.colo, 0);
  std::size_t next = 0;
  for (auto& [colo, i] : colourOf) i = next++;

  const Chart connect{"connect",
                      "true round trip (ms)",
                      "measured connect time (ms)",
                      [](const RankedEdge& r) { return r.truth.rttMs; },
                      [](const RankedEdge& r) { return static_cast<double>(r.row.tcpMs); },
                      [](const RankedEdge&) { return true; }};
  const Chart speed{"speed",
                    "true bandwidth (MB/s)",
                    "measured speed (MB/s)",
                    [](const RankedEdge& r) { return r.truth.bandwidth; },
                    [](const RankedEdge& r) { return r.row.speedMBs; },
                    [](const RankedEdge& r) { return r.speedMeasured(); }};
  std::vector<std::pair<const Chart*, std::string>> charts = {{&connect, ""}};
  if (c.hasSpeed) charts.push_back({&speed, ""});

  std::string chartsHtml;
  ScratchDir scratch;
  if (scratch.path().empty()) {
    outcome.problem = "cannot make a scratch directory in " + fs::temp_directory_path().string();
  } else {
    std::string script =
        "set terminal svg size 640,480 dynamic noenhanced font 'sans,13' background '#ffffff'\n"
        "set encoding utf8\nset size square\nset grid lc rgb '#dddddd'\n"
        "set key outside right top vertical Left reverse samplen 1 spacing 1.1 title 'true DC'\n";
    for (auto& [chart, body] : charts) script += chartScript(*chart, c.ranked, colourOf, scratch.path());
    if (auto ran = runGnuplot(options.gnuplot, scratch.path(), script, options.limit); !ran) {
      outcome.problem = ran.error();
    } else {
      for (auto& [chart, body] : charts) {
        const fs::path svg = scratch.path() / (chart->name + ".svg");
        if (fs::exists(svg)) body = inlineSvg(readText(svg.string()), chart->name + "-");
      }
    }
  }
  const std::map<std::string, std::string> captions = {{"connect", "Measured against true connect time"},
                                                       {"speed", "Measured against true speed"}};
  chartsHtml = "<section id=\"charts\"><h2>Each edge, measured against the truth</h2>";
  if (!outcome.problem.empty())
    chartsHtml += "<p class=\"alarm\" id=\"charts-missing\">No charts: " + escapeHtml(outcome.problem) + "</p>";
  else
    chartsHtml +=
        "<p class=\"note\">One point per address quarlo kept, coloured by its true data centre; on the "
        "dashed diagonal the measurement equals the truth.</p>";
  chartsHtml += "<div class=\"row\">";
  for (const auto& [chart, body] : charts) {
    if (!outcome.problem.empty()) break;
    chartsHtml += "<figure id=\"chart-" + chart->name + "\"><figcaption>" + captions.at(chart->name) + "</figcaption>" +
                  (body.empty() ? "<p>No address to show.</p>" : body) + "</figure>";
  }
  chartsHtml += "</div></section>";

  const std::string order = c.hasSpeed ? "by true bandwidth" : "by true round trip";
  const std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>quarlo against the lab's truth</title><style>" +
      std::string(kStyle) + "</style></head><body>\n<h1>quarlo against the lab's truth</h1>\n" + figuresSection(c) +
      "\n" + chartsHtml +
      "\n<section id=\"top\"><h2>quarlo's top ten beside the true top ten</h2><p class=\"note\">The truth ranks the "
      "edges that should pass " +
      order + ".</p><div class=\"row\">" + toolTopTable(c) + trueTopTable(c) + "</div></section>\n" + faultsSection(c) +
      "\n" + reasonsSection(c) + "\n</body></html>\n";
  bool created = false;
  if (auto written = net::writeFileReplacing(path, page, created); !written) {
    outcome.problem = written.error();
    return outcome;
  }
  outcome.written = true;
  return outcome;
}

}  // namespace quarlo::lab
