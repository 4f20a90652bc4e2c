#include "api/gost/gost.hpp"

namespace quarlo::gost {

boost::asio::awaitable<Status> Client::GostAdmissionCreate() const {
  std::string method = "POST", path = "/config/admissions", body(kAdmissionDocument);
  const Expected<Reply> r = co_await exchange(std::move(method), std::move(path), std::move(body));
  if (!r) co_return r.failure();
  if (*r == Reply::Ok) co_return Status{};
  if (*r == Reply::Duplicate) co_return co_await GostAdmissionPUT();
  co_return fail("error");
}

boost::asio::awaitable<Status> Client::GostAdmissionPUT() const {
  std::string method = "PUT", path = "/config/admissions/" + std::string(kAdmissionName), body(kAdmissionDocument);
  const Expected<Reply> r = co_await exchange(std::move(method), std::move(path), std::move(body));
  if (!r) co_return r.failure();
  if (*r == Reply::Ok) co_return Status{};
  co_return fail("error");
}

}  // namespace quarlo::gost
