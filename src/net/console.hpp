#pragma once
// The one way the tool writes to the user. `main` makes one on standard output and hands it
// down; tests make one on a string stream and read what it printed. Safe to use from several
// threads: each call's text reaches the stream whole.
#include <mutex>
#include <ostream>
#include <string_view>

namespace quarlo::net {

class Console {
 public:
  // `terminal` says whether the stream is a terminal, which decides how progress is drawn.
  explicit Console(std::ostream& out, bool terminal = false) : out_(out), terminal_(terminal) {}
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // One message of ours, as one line, written out at once.
  void line(std::string_view text);
  // A text a peer chose (an error reply, a GOST answer, a subscription code, a catalogue), as
  // it stands. Every text from a peer reaches the terminal through here.
  void peerText(std::string_view fromPeer);
  // One line made of our own `before` and a text a peer chose.
  void peerLine(std::string_view before, std::string_view fromPeer);
  // Text as it stands, without a line break (the progress bars redraw their line in place).
  void write(std::string_view text);
  void flush();

  bool terminal() const { return terminal_; }

 private:
  std::ostream& out_;
  bool terminal_;
  std::mutex writing_;
};

// Whether standard output is a terminal.
bool stdoutIsTerminal();

}  // namespace quarlo::net
