#pragma once
// What each endpoint answers. Plain structs in and out, so the HTTP front stays a thin layer
// and every endpoint can be exercised without a socket.
#include "server/endpoints/endpoint.hpp"
#include "server/endpoints/service.hpp"

namespace quarlo::server {

class Router {
 public:
  // `catalogue` is what the catalogue endpoints answer from; whoever owns it keeps it current.
  Router(ServiceConfig config, Store& store, const Catalogue& catalogue)
      : config_(std::move(config)), store_(store), catalogue_(catalogue) {}
  // The reply to `request`, addressed to `endpoint` (its endpointFor()): the client token and
  // the method are checked here, then the endpoint's handler answers. Safe to call from several
  // threads at once.
  // With `mayRender` false, a catalogue reply not rendered yet is answered kNotRendered.
  Reply answer(const Endpoint& endpoint, const Request& request, bool mayRender = true) const;
  // The reply that refuses `request` before any handler sees it, whatever its body says (a
  // missing client token, a method the endpoint does not answer, the endpoint's gate); none when
  // it gets through.
  std::optional<Reply> refusal(const Endpoint& endpoint, const Request& request) const;
  Reply handle(const Request& request) const { return answer(endpointFor(request.target), request); }
  // The codes of the stored subscriptions, for whoever keeps them current (a LiveCodesFollower).
  LiveCodes& liveCodes() const { return codes_; }

 private:
  Service service(bool mayRender = true) const {
    return Service{config_, store_, catalogue_, cache_, limiter_, codes_, mayRender};
  }
  static Call call(const Endpoint& endpoint, const Request& request);

  ServiceConfig config_;
  Store& store_;
  const Catalogue& catalogue_;
  mutable ReplyCache cache_;
  mutable LookupLimiter limiter_;
  mutable LiveCodes codes_;
};

}  // namespace quarlo::server
