#include "api/gost/gost.hpp"

namespace quarlo::gost {

boost::asio::awaitable<Status> Client::GostAdmissionCreate() const {
  return createOrReplace("/config/admissions", "/config/admissions/" + std::string(kAdmissionName),
                         std::string(kAdmissionDocument));
}

boost::asio::awaitable<Status> Client::GostAdmissionPUT() const {
  return replace("/config/admissions/" + std::string(kAdmissionName), std::string(kAdmissionDocument));
}

}  // namespace quarlo::gost
