#pragma once
// The JSON forms of the records the API server and this tool exchange.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/var.hpp"
#include "net/expected.hpp"
#include "net/json.hpp"

namespace quarlo::model {

// The member of an error reply that carries its text. Clients take a reply that holds the
// member's name anywhere for an error reply, so /locations, whose place names may spell "err",
// has a name of its own; /version's reply calls it "error".
inline constexpr std::string_view kErrorMember = "err";
inline constexpr std::string_view kLocationsErrorMember = "locations-err";
inline constexpr std::string_view kVersionErrorMember = "error";

// An error reply: {"<member>":"<text>"}.
std::string encodeError(std::string_view member, std::string_view text);
// The text of an error reply, or nothing when the body is not an object whose member is a string
// (or null, or missing: the reply is still an error, with an empty text).
std::optional<std::string> decodeError(std::string_view body, std::string_view member);

// One candidate as "/ip" serves it.
Status decodeIpInfo(const net::json::bj::value& v, IpInfo& out);
// The "/ip" reply: a compact array of candidate objects, in list order.
std::string encodeCandidates(const std::vector<IpInfo>& list);
// The reply of the subscription upload.
Status decodeSubInfo(const net::json::bj::value& v, SubInfo& out);
std::string encodeSubInfo(const SubInfo& s);

// What "/speed" serves unless its operator says otherwise, and what the tool downloads when the
// server cannot tell it: a large download from the speed-test host.
std::string defaultSpeedTarget(std::string_view speedtestHost);
// The upload body: a compact array of ten-member objects in list order, or null for no results.
// Fails when a speed is not a finite number. The upload escapes "<", ">" and "&"; a store keeps
// the texts as they came (json::Writer::Escape::Json).
Expected<std::string> encodeResults(const std::vector<Result>& results,
                                    net::json::Writer::Escape escape = net::json::Writer::Escape::Html);
// The location file / reply form (a JSON array of location objects, or null) as a table; a
// later entry with the same code replaces an earlier one. The error is the decoder's text.
Expected<LocationTable> decodeLocations(std::string_view body);
// The same form as a list, in file order, duplicates kept.
Expected<std::vector<location>> decodeLocationList(std::string_view body);

}  // namespace quarlo::model
