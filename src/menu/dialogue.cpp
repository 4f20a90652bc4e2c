#include "menu/dialogue.hpp"

#include <string>

#include "menu/display.hpp"
#include "menu/dns_step.hpp"
#include "menu/filter.hpp"
#include "menu/gost_step.hpp"
#include "menu/input.hpp"
#include "menu/outcome_file.hpp"
#include "menu/result_file.hpp"
#include "menu/sub_step.hpp"
#include "model/messages.hpp"
#include "net/utf8.hpp"
#include "quarlo/quarlo.hpp"
#include "quarlo/run_config.hpp"

namespace quarlo::menu {

namespace {

Ending fatal(net::Console& console, std::string_view line) {
  console.line(line);
  return Ending::Fatal;
}

// A fatal ending with the error that caused it, which may be the server's own text.
Ending fatal(net::Console& console, std::string_view line, const std::string& error) {
  console.line(line);
  console.peerLine(msg::kErrorDetail, error);
  return Ending::Fatal;
}

}  // namespace

boost::asio::awaitable<Ending> runDialogue(std::istream& in, const model::Options& o, const api::Client& client) {
  net::Console& console = client.console();

  Catalogues catalogues;
  auto asns = co_await client.ASNInfo();
  if (!asns) co_return fatal(console, msg::kAsnFailed, asns.error());
  catalogues.asns = std::move(*asns);
  auto ports = co_await client.PortInfo();
  if (!ports) co_return fatal(console, msg::kPortFailed, ports.error());
  catalogues.ports = std::move(*ports);
  auto iatas = co_await client.IATAInfo();
  if (!iatas) co_return fatal(console, msg::kIataFailed, iatas.error());
  catalogues.iatas = std::move(*iatas);

  // The codes are the server's own text: they are shown terminal-safe, and checked as they came.
  Catalogues shown = catalogues;
  for (auto& code : shown.iatas) code = net::terminalSafe(code);
  console.write(catalogueText(shown));

  Filter filter{o.asn, o.port, o.iata};
  if (o.gui) {
    console.line(msg::kFilterPrompt);
    auto typed = readFilter(in);
    if (!typed) co_return fatal(console, msg::kInputError);
    filter = std::move(*typed);
  }
  if (auto accepted = checkFilter(filter, catalogues); !accepted) co_return fatal(console, accepted.error());

  std::string asnText = std::to_string(filter.asn), portText = std::to_string(filter.port), iata = filter.iata;
  auto candidates = co_await client.IPInfo(std::move(asnText), std::move(portText), std::move(iata));
  if (!candidates) co_return fatal(console, msg::kCandidatesFailed, candidates.error());
  if (candidates->empty()) co_return fatal(console, noCandidatesLine(filter));

  auto run = co_await engine::QuarloReport(std::move(*candidates), engine::runConfig(o), client);
  if (!run) {
    // Only the location table can fail the run; there is nothing to write or publish then.
    console.peerLine("", run.error());
    co_return Ending::Returned;
  }
  co_return co_await finishRun(*run, resultFileName(filter), o, console,
                               [&client]() -> boost::asio::awaitable<api::Client> { co_return client; });
}

boost::asio::awaitable<Ending> finishRun(const engine::RunReport& report, std::string fileName, const model::Options& o,
                                         net::Console& console, const FindServer& server) {
  if (report.kept.empty()) {
    if (o.explain) writeOutcome(report, fileName, console);
    co_return fatal(console, msg::kAllInvalid);
  }
  const std::vector<model::Result> results = engine::resultsOf(report.kept);
  // The file stays open through the publishing steps.
  const ResultFile file = ResultFile::write(fileName, resultTable(results), console);
  if (o.explain) writeOutcome(report, fileName, console);
  if (!file.isOpen()) co_return Ending::Returned;
  if (o.gost) co_await publishToGost(results, gost::Client(o.gostApi, console), o.tlsport, o.notlsport);
  if (!o.dns.empty()) co_await publishToDns(results, o, console);
  if (o.sub) {
    const api::Client client = co_await server();
    co_await publishSubscription(results, o.subLimit, client);
  }
  co_return Ending::Returned;
}

}  // namespace quarlo::menu
