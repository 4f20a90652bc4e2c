#include "app/startup.hpp"

#include <quarlo/settings.hpp>

#include <chrono>
#include <iostream>

#include "net/duration.hpp"

namespace quarlo::app {

std::string downloadLine() { return "\n最新版下载地址:https://" + std::string(settings::kDocsHost) + "/release/latest"; }

std::string versionNotice(const version::VersionCheck& check) {
  const std::string current = "当前版本为:V" + version::kBuiltIn.String() + ",最新版本:V";
  if (check.err) return current + "Unknown " + downloadLine();
  if (check.upToDate) return current + check.latest.String();
  return current + check.latest.String() + " " + downloadLine();
}

boost::asio::awaitable<std::string> Version() {
  const version::VersionCheck check = co_await version::CheckVersion();
  co_return versionNotice(check);
}

boost::asio::awaitable<void> startUp(Discovery discover, func::RaceLimits race) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<func::Srv> candidates = co_await discover();
  func::RequestResult chosen = co_await func::checkUrlWith(std::move(candidates), race);
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  std::cout << "线路检测耗时: " << net::formatDuration(took.count()) << '\n' << std::flush;

  // Written once, before any API request reads it.
  func::SelectedSrv() = chosen.URL;

  const std::string notice = co_await Version();
  std::cout << notice << '\n' << std::flush;
}

}  // namespace quarlo::app
