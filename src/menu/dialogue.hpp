#pragma once
// The dialogue's steps from the catalogues to the publishing steps, without the ending of the
// process, so each way through it can be run and checked in one process.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <istream>
#include <string>
#include <vector>

#include "api/api.hpp"
#include "model/var.hpp"
#include "net/console.hpp"
#include "quarlo/run.hpp"

namespace quarlo::menu {

// How long a fatal message stays on screen before the process ends.
inline constexpr std::chrono::seconds kFatalWait{5};

enum class Ending {
  Returned,  // the program ends normally (status 0)
  Fatal,     // the message has been printed; the process must end with status 1 after kFatalWait
};

// Runs the dialogue with the run's options against the client's server, reading a typed filter
// from `in` in interactive mode. Everything it says goes to the client's console.
boost::asio::awaitable<Ending> runDialogue(std::istream& in, const model::Options& options, const api::Client& client);

// The API server of the steps that need one, found when they first ask.
using FindServer = std::function<boost::asio::awaitable<api::Client>()>;

// What follows a run: with -explain, its outcome file and counts; then, when it kept any
// address, the result file `fileName` and the publishing steps the options ask for while it stays
// open (`server` is asked only for -sub); else the fatal "all invalid" ending.
boost::asio::awaitable<Ending> finishRun(const engine::RunReport& report, std::string fileName,
                                         const model::Options& options, net::Console& console,
                                         const FindServer& server);

// Flushes the console and standard output, waits kFatalWait and ends the process with status 1
// at once: tasks of the engine or the server race that are still alive are neither joined nor
// destroyed, so none of them can crash the exit.
boost::asio::awaitable<void> endFatally(net::Console& console);

}  // namespace quarlo::menu
