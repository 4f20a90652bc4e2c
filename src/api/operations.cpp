// The operations of the API client: each is the common exchange with its own path, error
// reply and failure voice.
#include <build_settings.hpp>

#include "api/api.hpp"
#include "model/forms.hpp"
#include "model/messages.hpp"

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
Status decodeList(const json::bj::value& v, std::vector<T>& out) {
  return json::decodeArray(v, out);
}

// The raw-body operations: the reply is the result, and only status 200 counts.
Call rawText(std::string_view path, std::string_view errorKey) {
  Call call = get(std::string(path), kRawTextVoice);
  call.errorMarker = errorKey;
  call.errorMember = errorKey;
  return call;
}

}  // namespace

asio::awaitable<Expected<std::vector<std::int64_t>>> Client::ASNInfo() const {
  Call call = get("/as", kCatalogueVoice);
  co_return co_await exchangeJson<std::vector<std::int64_t>>(std::move(call), decodeList<std::int64_t>);
}

asio::awaitable<Expected<std::vector<std::int64_t>>> Client::PortInfo() const {
  Call call = get("/port", kSilentVoice);
  co_return co_await exchangeJson<std::vector<std::int64_t>>(std::move(call), decodeList<std::int64_t>);
}

asio::awaitable<Expected<std::vector<std::string>>> Client::IATAInfo() const {
  Call call = get("/iata", kCatalogueVoice);
  co_return co_await exchangeJson<std::vector<std::string>>(std::move(call), decodeList<std::string>);
}

asio::awaitable<Expected<std::vector<model::IpInfo>>> Client::IPInfo(std::string asn, std::string port,
                                                                     std::string iata) const {
  // The values go in as given: the dialogue passes numbers and codes from the catalogues.
  Call call = get("/ip?ASN=" + asn + "&Port=" + port + "&IATA=" + iata, kCandidateVoice);
  co_return co_await exchangeJson<std::vector<model::IpInfo>>(
      std::move(call), [](const json::bj::value& v, std::vector<model::IpInfo>& out) {
        return json::decodeArray(v, out, model::decodeIpInfo);
      });
}

asio::awaitable<Expected<std::string>> Client::SpeedUrl() const {
  Call call = rawText("/speed", model::kErrorMember);
  co_return co_await exchange(std::move(call));
}

asio::awaitable<Expected<std::string>> Client::TcpUrl() const {
  Call call = rawText("/tcpurl", model::kErrorMember);
  co_return co_await exchange(std::move(call));
}

// Location data may well contain the letters "err" (a city name); only its own key marks an error.
asio::awaitable<Expected<std::string>> Client::Locations() const {
  Call call = rawText("/locations", model::kLocationsErrorMember);
  co_return co_await exchange(std::move(call));
}

asio::awaitable<Expected<model::SubInfo>> Client::Sub(std::vector<model::Result> results) const {
  Call call = get("/sub-" + std::string(settings::kSubToken) + "/ip", kCatalogueVoice);
  call.method = "POST";
  auto body = model::encodeResults(results);
  if (!body) {
    console_->line(msg::kJsonFailed);
    co_return std::move(body).failure();
  }
  call.body = std::move(*body);
  co_return co_await exchangeJson<model::SubInfo>(std::move(call), model::decodeSubInfo);
}

}  // namespace quarlo::api
