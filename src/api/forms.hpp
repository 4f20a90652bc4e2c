#pragma once
// The JSON forms of the records the API server and this tool exchange.
#include <string>
#include <vector>

#include "api/api.hpp"
#include "model/var.hpp"
#include "net/error.hpp"
#include "net/json.hpp"

namespace quarlo::api {

// One candidate as "/ip" serves it.
Err decodeIpInfo(const net::json::bj::value& v, model::IpInfo& out);
// The reply of the subscription upload.
Err decodeSubInfo(const net::json::bj::value& v, SubInfo& out);
// The upload body: a compact array of ten-member objects in list order, or null for no results.
// Fails, writing nothing, when a speed is not a finite number.
Err encodeResults(const std::vector<model::Result>& results, std::string& out);

}  // namespace quarlo::api
