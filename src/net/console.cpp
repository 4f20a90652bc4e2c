#include "net/console.hpp"

#include <unistd.h>

#include "net/utf8.hpp"

namespace quarlo::net {

void Console::line(std::string_view text) {
  std::lock_guard lock(writing_);
  out_ << text << '\n' << std::flush;
}

// A peer's text could carry escape sequences that retitle the terminal, write the clipboard or
// repaint the screen: control characters never reach the terminal from here.
void Console::peerText(std::string_view fromPeer) {
  const std::string safe = terminalSafe(fromPeer);
  std::lock_guard lock(writing_);
  out_ << safe << std::flush;
}

void Console::peerLine(std::string_view before, std::string_view fromPeer) {
  const std::string safe = terminalSafe(fromPeer);
  std::lock_guard lock(writing_);
  out_ << before << safe << '\n' << std::flush;
}

void Console::write(std::string_view text) {
  std::lock_guard lock(writing_);
  out_ << text << std::flush;
}

void Console::flush() {
  std::lock_guard lock(writing_);
  out_.flush();
}

bool stdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

}  // namespace quarlo::net
