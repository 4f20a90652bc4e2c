#include "version/version.hpp"

#include "model/forms.hpp"
#include "model/messages.hpp"

namespace quarlo::version {

namespace json = net::json;

namespace {

// Only a reply that does not decode prints a line; every other failure shows only as the notice's
// "Unknown".
constexpr api::FailurePolicy kVersionVoice{
    .sayRequest = false, .sayTransport = false, .sayJson = true, .hideTransport = false, .requireOk = false};

}  // namespace

std::string Version::String() const {
  return std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Patch);
}

Status decodeVersion(const json::bj::value& v, Version& out) {
  return json::Fields().add("Major", out.Major).add("Minor", out.Minor).add("Patch", out.Patch).decode(v);
}

boost::asio::awaitable<Expected<Version>> GetVersion(const api::Client& client) {
  api::Call call;
  call.path = "/version";
  call.errorMember = model::kVersionErrorMember;
  call.policy = kVersionVoice;
  co_return co_await client.exchangeJson<Version>(std::move(call), decodeVersion);
}

Expected<VersionCheck> checkAgainst(const Expected<Version>& latest, const Version& builtIn) {
  if (!latest) return latest.failure();
  if (*latest == Version{}) return fail(std::string(msg::kVersionLookupFailed));
  // A server that reports an older version than ours still means we are up to date.
  return VersionCheck{builtIn >= *latest, *latest};
}

boost::asio::awaitable<Expected<VersionCheck>> CheckVersion(const api::Client& client) {
  const Expected<Version> latest = co_await GetVersion(client);
  co_return checkAgainst(latest, kBuiltIn);
}

}  // namespace quarlo::version
