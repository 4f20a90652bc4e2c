#pragma once
// What became of each candidate of a run, as -explain tells it: the words for why an address was
// dropped or a download gave nothing, and what each step took. quarlo(1) lists the same words.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/var.hpp"

namespace quarlo::engine {

// Why an address was dropped: one word per way.
namespace drop {
inline constexpr std::string_view kInterface = "interface";      // the -i interface has no address to send from
inline constexpr std::string_view kDescriptors = "descriptors";  // the process had no descriptor left
inline constexpr std::string_view kConnect = "connect";          // a connection to it did not open
inline constexpr std::string_view kTls = "tls-failed";           // its TLS handshake failed
inline constexpr std::string_view kTrace = "trace";              // no valid trace answer within its limit
inline constexpr std::string_view kIata = "iata";                // the trace named another data centre than -iata
inline constexpr std::string_view kWebSocket = "websocket";      // -ws, and the WebSocket check failed
inline constexpr std::string_view kLoss = "loss";                // more of its connects were lost than -max-loss allows
inline constexpr std::string_view kError = "error";              // the probe failed unforeseen
}  // namespace drop

// Why a download measured nothing, besides "status-NNN" for an answer other than 2xx.
namespace download_failure {
inline constexpr std::string_view kConnect = "connect";
inline constexpr std::string_view kTls = "tls-failed";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kReset = "reset";
inline constexpr std::string_view kNoReply = "no-reply";  // closed or garbled before the headers
inline constexpr std::string_view kNoBytes = "no-bytes";  // a 2xx answer without a byte of body
inline constexpr std::string_view kTarget = "target";     // the target cannot form a URL
inline constexpr std::string_view kBudget = "budget";     // the run's -budget was spent before it carried a byte
inline constexpr std::string_view kError = "error";       // the download failed unforeseen
}  // namespace download_failure

// Connect-time samples (-pings) in nanoseconds, in the order taken; none where the sample was
// lost (refused or timed out).
using ConnectSamples = std::vector<std::optional<std::int64_t>>;

// The times of a probe's first steps, in nanoseconds; absent when the step was not reached.
struct ProbeSteps {
  std::optional<std::int64_t> connect{};  // the trace connection's connect
  std::optional<std::int64_t> tls{};      // its TLS handshake (https only)
  std::optional<std::int64_t> trace{};    // the trace exchange, handshake included
  ConnectSamples samples{};               // the trace connection's connect among them
};

// A probe's outcome: the Result when the address passed, else why it was dropped.
struct ProbeOutcome {
  std::optional<model::Result> result;
  std::string_view reason;  // a word of `drop` when dropped
  ProbeSteps steps;
  std::string dataCenter;  // the one the trace named, also when that dropped the address
  std::int64_t sourcePort = 0;
};

// One download's measurement.
struct DownloadOutcome {
  int status = 0;  // the answer's HTTP status; 0: none came
  std::uint64_t bytes = 0;
  double seconds = 0;
  double speed = 0;     // KB/s, 1 KB = 1024 bytes
  std::string failure;  // why it failed or measured 0; empty when it measured
};

// The word for an HTTP status other than 2xx: "status-403".
std::string statusFailure(int status);

}  // namespace quarlo::engine
