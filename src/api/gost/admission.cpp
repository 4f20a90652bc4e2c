#include "api/gost/exchange.hpp"
#include "api/gost/gost.hpp"

namespace quarlo::gost {

// Arguments of a co_await are built beforehand, as named objects (see service.cpp).

boost::asio::awaitable<Err> GostAdmissionCreate() {
  std::string method = "POST", path = "/config/admissions", body(kAdmissionDocument);
  const Exchanged r = co_await gostExchange(std::move(method), std::move(path), std::move(body));
  if (r.err) co_return r.err;
  if (r.reply == Reply::Ok) co_return std::nullopt;
  if (r.reply == Reply::Duplicate) co_return co_await GostAdmissionPUT();
  co_return fail("error");
}

boost::asio::awaitable<Err> GostAdmissionPUT() {
  std::string method = "PUT", path = "/config/admissions/" + std::string(kAdmissionName), body(kAdmissionDocument);
  const Exchanged r = co_await gostExchange(std::move(method), std::move(path), std::move(body));
  if (r.err) co_return r.err;
  if (r.reply == Reply::Ok) co_return std::nullopt;
  co_return fail("error");
}

}  // namespace quarlo::gost
