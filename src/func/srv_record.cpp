#include <quarlo/settings.hpp>

#include "func/srv.hpp"

namespace quarlo::func {

std::string Srv::String() const {
  return std::string(Protocol ? "https" : "http") + "://" + Host + ":" + std::to_string(Port);
}

Srv& SelectedSrv() {
  static Srv selected{std::string(settings::kApiHost), 443, true};
  return selected;
}

}  // namespace quarlo::func
