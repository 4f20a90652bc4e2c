#include "menu/list.hpp"

#include <cerrno>
#include <fstream>
#include <optional>

#include "model/messages.hpp"
#include "model/ranges.hpp"
#include "net/os.hpp"
#include "quarlo/locations.hpp"
#include "quarlo/quarlo.hpp"
#include "quarlo/run.hpp"

namespace quarlo::menu {

namespace {

// Any fixed value does: what matters is that every run samples a file's ranges alike.
constexpr std::uint64_t kListSeed = 0x5175'6172'6C6F'2D66;

bool keptInFileName(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

Unexpected<int> refused(net::Console& console, std::string_view line) {
  console.line(line);
  return Unexpected<int>{2};
}

}  // namespace

std::string listResultFileName(std::string_view path) {
  if (path == "-") return "./result/list-stdin.csv";
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string kept;
  for (char c : name)
    if (keptInFileName(c)) kept += c;
  return "./result/list-" + kept + ".csv";
}

Expected<std::vector<model::IpInfo>, int> loadList(const model::Options& o, std::istream& standardInput,
                                                   net::Console& console) {
  if (o.port < 0 || o.port > 65535) return refused(console, msg::kListPortInvalid);
  model::ListSettings settings;
  settings.port = o.port == 0 ? 443 : o.port;
  settings.sample = o.sample;
  settings.seed = kListSeed;

  model::AddressList list;
  if (o.list == "-") {
    list = model::readAddressList(standardInput, settings);
  } else {
    std::ifstream file(o.list, std::ios::binary);
    if (!file) {
      const int error = errno;
      console.peerLine(msg::kListUnopenable, o.list + ": " + net::errnoText(error));
      return Unexpected<int>{2};
    }
    list = model::readAddressList(file, settings);
  }

  if (list.errorCount > 0) {
    // The reasons quote the list's own text: they reach the terminal made safe.
    for (const auto& e : list.errors)
      console.peerLine(std::string(msg::kListLineBefore) + std::to_string(e.line) + std::string(msg::kListLineAfter),
                       e.reason);
    if (list.errorCount > list.errors.size())
      console.line(std::string(msg::kListMoreBefore) + std::to_string(list.errorCount - list.errors.size()) +
                   std::string(msg::kListMoreAfter));
    return refused(console, msg::kListRefused);
  }
  if (list.candidates.empty()) return refused(console, msg::kListEmpty);
  console.line(std::string(msg::kListCountBefore) + std::to_string(list.candidates.size()) +
               std::string(msg::kListCountAfter));
  return std::move(list.candidates);
}

boost::asio::awaitable<Ending> runList(std::vector<model::IpInfo> candidates, const model::Options& o,
                                       FindServer findServer, net::Console& console) {
  // Found at most once, and only for the location table or -sub.
  std::optional<api::Client> server;
  const FindServer onDemand = [&]() -> boost::asio::awaitable<api::Client> {
    if (!server) server = co_await findServer();
    co_return *server;
  };
  const engine::FetchLocations fetch = [&]() -> boost::asio::awaitable<Expected<std::string>> {
    const api::Client client = co_await onDemand();
    co_return co_await client.Locations();
  };
  auto table = co_await engine::loadLocations(fetch, console);
  if (!table) {
    console.peerLine(msg::kNoLocationTable, table.error());
    table = model::LocationTable{};
  }

  const engine::RunConfig config = engine::runConfig(o);
  engine::RunPlan plan = engine::planRun(config, engine::ownTargets(config), engine::RunTexts{}, console);
  const auto report = co_await engine::runCandidates(std::move(candidates), std::move(plan), *table, console);
  co_return co_await finishRun(report, listResultFileName(o.list), o, console, onDemand);
}

}  // namespace quarlo::menu
