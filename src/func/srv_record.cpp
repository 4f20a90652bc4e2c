#include <build_settings.hpp>

#include "func/srv.hpp"

namespace quarlo::func {

std::string Srv::String() const {
  return std::string(Protocol ? "https" : "http") + "://" + Host + ":" + std::to_string(Port);
}

Srv srvFromEntry(const SrvEntry& entry) {
  // The record names instances as "<name>.ip.<domain>."; the API is served at "<name>.<domain>".
  // The deletion is textual: every ".ip" goes, wherever it stands.
  std::string_view target = entry.Target;
  if (!target.empty()) target.remove_suffix(1);
  std::string host;
  host.reserve(target.size());
  for (std::size_t i = 0; i < target.size();) {
    if (target.compare(i, 3, ".ip") == 0) {
      i += 3;
      continue;
    }
    host += target[i++];
  }
  return Srv{std::move(host), entry.Port, entry.Priority == 1};
}

std::string srvQueryName() {
  return "_quarlo-" + std::string(settings::kSrvToken) + "._tcp." + std::string(settings::kSrvDomain) + ".";
}

}  // namespace quarlo::func
