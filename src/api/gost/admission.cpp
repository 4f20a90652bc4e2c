#include "api/gost/exchange.hpp"
#include "api/gost/gost.hpp"

namespace quarlo::gost {

boost::asio::awaitable<Err> GostAdmissionCreate() {
  const Exchanged r = co_await gostExchange("POST", "/config/admissions", std::string(kAdmissionDocument));
  if (r.err) co_return r.err;
  if (r.reply == Reply::Ok) co_return std::nullopt;
  if (r.reply == Reply::Duplicate) co_return co_await GostAdmissionPUT();
  co_return fail("error");
}

boost::asio::awaitable<Err> GostAdmissionPUT() {
  const Exchanged r = co_await gostExchange("PUT", "/config/admissions/" + std::string(kAdmissionName),
                                            std::string(kAdmissionDocument));
  if (r.err) co_return r.err;
  if (r.reply == Reply::Ok) co_return std::nullopt;
  co_return fail("error");
}

}  // namespace quarlo::gost
