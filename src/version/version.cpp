#include "version/version.hpp"

#include "api/exchange.hpp"

namespace quarlo::version {

namespace json = net::json;

std::string Version::String() const {
  return std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Patch);
}

boost::asio::awaitable<Outcome<Version>> GetVersion() {
  api::Call call;
  call.path = "/version";
  call.errorMember = "error";
  call.policy = api::kVersionVoice;
  co_return co_await api::exchangeJson<Version>(std::move(call), [](const json::bj::value& v, Version& out) {
    return json::Fields().add("Major", out.Major).add("Minor", out.Minor).add("Patch", out.Patch).decode(v);
  });
}

VersionCheck checkAgainst(const Outcome<Version>& latest, const Version& builtIn) {
  if (latest.err) return {false, latest.value, latest.err};
  if (latest.value == Version{}) return {false, Version{}, fail("获取版本失败")};
  // A server that reports an older version than ours still means we are up to date.
  return {builtIn >= latest.value, latest.value, std::nullopt};
}

boost::asio::awaitable<VersionCheck> CheckVersion() {
  const Outcome<Version> latest = co_await GetVersion();
  co_return checkAgainst(latest, kBuiltIn);
}

}  // namespace quarlo::version
