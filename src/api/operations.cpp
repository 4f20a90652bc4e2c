// The operations of the API client: each is the common exchange with its own path, error
// reply and failure voice.
#include <quarlo/settings.hpp>

#include "api/api.hpp"
#include "api/exchange.hpp"
#include "api/forms.hpp"

namespace quarlo::api {

namespace asio = boost::asio;
namespace json = net::json;

namespace {

Call get(std::string path, FailurePolicy policy) {
  Call call;
  call.path = std::move(path);
  call.policy = policy;
  return call;
}

template <class T>
Err decodeList(const json::bj::value& v, std::vector<T>& out) {
  return json::decodeArray(v, out);
}

// The raw-body operations: the reply is the result, and only status 200 counts.
asio::awaitable<Outcome<std::string>> rawText(std::string_view path, std::string_view errorKey) {
  Call call = get(std::string(path), kRawTextVoice);
  call.errorMarker = errorKey;
  call.errorMember = errorKey;
  co_return co_await exchange(std::move(call));
}

}  // namespace

// Arguments of a co_await are built beforehand, as named objects: g++ 12 may destroy
// temporaries that live inside a co_await expression twice.

asio::awaitable<Outcome<std::vector<std::int64_t>>> ASNInfo() {
  Call call = get("/as", kCatalogueVoice);
  co_return co_await exchangeJson<std::vector<std::int64_t>>(std::move(call), decodeList<std::int64_t>);
}

asio::awaitable<Outcome<std::vector<std::int64_t>>> PortInfo() {
  Call call = get("/port", kSilentVoice);
  co_return co_await exchangeJson<std::vector<std::int64_t>>(std::move(call), decodeList<std::int64_t>);
}

asio::awaitable<Outcome<std::vector<std::string>>> IATAInfo() {
  Call call = get("/iata", kCatalogueVoice);
  co_return co_await exchangeJson<std::vector<std::string>>(std::move(call), decodeList<std::string>);
}

asio::awaitable<Outcome<std::vector<model::IpInfo>>> IPInfo(std::string asn, std::string port, std::string iata) {
  // The values go in as given: the dialogue passes numbers and codes from the catalogues.
  Call call = get("/ip?ASN=" + asn + "&Port=" + port + "&IATA=" + iata, kCandidateVoice);
  co_return co_await exchangeJson<std::vector<model::IpInfo>>(
      std::move(call), [](const json::bj::value& v, std::vector<model::IpInfo>& out) {
        return json::decodeArray(v, out, decodeIpInfo);
      });
}

asio::awaitable<Outcome<std::string>> SpeedUrl() { co_return co_await rawText("/speed", "err"); }

asio::awaitable<Outcome<std::string>> TcpUrl() { co_return co_await rawText("/tcpurl", "err"); }

// Location data may well contain the letters "err" (a city name); only its own key marks an error.
asio::awaitable<Outcome<std::string>> Locations() { co_return co_await rawText("/locations", "locations-err"); }

asio::awaitable<Outcome<SubInfo>> Sub(std::vector<model::Result> results) {
  Call call = get("/sub-" + std::string(settings::kSubToken) + "/ip", kCatalogueVoice);
  call.method = "POST";
  std::string body;
  if (Err e = encodeResults(results, body)) {
    say(kJsonFailed);
    co_return Outcome<SubInfo>{{}, std::move(e)};
  }
  call.body = std::move(body);
  co_return co_await exchangeJson<SubInfo>(std::move(call), decodeSubInfo);
}

}  // namespace quarlo::api
