#pragma once
// -explain's account of a run: the outcome file beside the result file, and the counts at the end.
#include <string>
#include <string_view>
#include <vector>

#include "net/console.hpp"
#include "quarlo/run.hpp"

namespace quarlo::menu {

inline constexpr int kOutcomeVersion = 1;

// The result file's name with ".json" in place of ".csv".
std::string outcomeFileName(std::string_view resultFileName);

// The outcome file: its version, the run's totals, and one object per candidate probed, those
// kept in ranking order, then those dropped.
std::string outcomeJson(const engine::RunReport& report);

// One line per drop reason and per download failure with its count (each kind by its word), then
// the bytes downloaded.
std::vector<std::string> outcomeCounts(const engine::RunReport& report);

// Writes the outcome file whole (creating "./result" when missing) or says in one line why it
// could not, then the counts.
void writeOutcome(const engine::RunReport& report, std::string_view resultFileName, net::Console& console);

}  // namespace quarlo::menu
