#include "net/console.hpp"

#include <unistd.h>

namespace quarlo::net {

void Console::line(std::string_view text) { out_ << text << '\n' << std::flush; }

void Console::peerText(std::string_view fromPeer) { out_ << fromPeer << std::flush; }

void Console::peerLine(std::string_view before, std::string_view fromPeer) {
  out_ << before;
  peerText(fromPeer);
  out_ << '\n' << std::flush;
}

void Console::write(std::string_view text) { out_ << text << std::flush; }

void Console::flush() { out_.flush(); }

bool stdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

}  // namespace quarlo::net
