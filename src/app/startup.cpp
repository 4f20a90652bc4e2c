#include "app/startup.hpp"

#include <build_settings.hpp>

#include <chrono>

#include "model/messages.hpp"
#include "net/duration.hpp"

namespace quarlo::app {

std::string downloadLine() {
  return std::string(msg::kDownloadAt) + std::string(settings::kDocsHost) + "/release/latest";
}

std::string versionNotice(const Expected<version::VersionCheck>& check) {
  const std::string current =
      std::string(msg::kCurrentVersion) + version::kBuiltIn.String() + std::string(msg::kLatestVersion);
  if (!check) return current + std::string(msg::kVersionUnknown) + downloadLine();
  if (check->upToDate) return current + check->latest.String();
  return current + check->latest.String() + " " + downloadLine();
}

boost::asio::awaitable<std::string> Version(const api::Client& client) {
  const Expected<version::VersionCheck> check = co_await version::CheckVersion(client);
  co_return versionNotice(check);
}

boost::asio::awaitable<api::Client> findServer(Discovery discover, net::Console& console, func::RaceLimits race) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<func::Srv> candidates = co_await discover();
  func::RequestResult chosen = co_await func::checkUrlWith(std::move(candidates), race, console);
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  console.line(std::string(msg::kRaceTook) + net::formatDuration(took.count()));
  co_return api::Client(chosen.URL, console);
}

boost::asio::awaitable<api::Client> startUp(Discovery discover, net::Console& console, func::RaceLimits race) {
  const api::Client client = co_await findServer(std::move(discover), console, race);
  const std::string notice = co_await Version(client);
  console.line(notice);
  co_return client;
}

}  // namespace quarlo::app
