#pragma once
// The program's version and the latest one the API server reports.
#include <boost/asio/awaitable.hpp>

#include <build_settings.hpp>

#include <cstdint>
#include <string>

#include "api/api.hpp"
#include "net/expected.hpp"
#include "net/json.hpp"

namespace quarlo::version {

struct Version {
  std::int64_t Major = 0;
  std::int64_t Minor = 0;
  std::int64_t Patch = 0;

  std::string String() const;  // "0.1.12"
  friend bool operator==(const Version&, const Version&) = default;
  friend auto operator<=>(const Version&, const Version&) = default;  // Major, then Minor, then Patch
};

inline constexpr Version kBuiltIn{settings::kVersionMajor, settings::kVersionMinor, settings::kVersionPatch};

// The "/version" reply's JSON form.
Status decodeVersion(const net::json::bj::value& v, Version& out);

// The latest version, from "/version" of the client's server.
boost::asio::awaitable<Expected<Version>> GetVersion(const api::Client& client);

struct VersionCheck {
  bool upToDate = false;
  Version latest;
};

// Compares a lookup's outcome with `builtIn`; a reported 0.0.0 counts as no answer.
Expected<VersionCheck> checkAgainst(const Expected<Version>& latest, const Version& builtIn);
boost::asio::awaitable<Expected<VersionCheck>> CheckVersion(const api::Client& client);

}  // namespace quarlo::version
