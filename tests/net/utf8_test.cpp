// UTF-8 reading and what reaches the terminal from a peer.
#include <gtest/gtest.h>

#include <sstream>

#include "net/console.hpp"
#include "net/utf8.hpp"

using namespace quarlo::net;

namespace {

const std::string kR = "\xEF\xBF\xBD";  // U+FFFD

TEST(TerminalSafe, ControlCharactersBecomeReplacementCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"HKG", "HKG"},
      {"香港 São Paulo ~", "香港 São Paulo ~"},
      {"\x1b]0;owned\x07", kR + "]0;owned" + kR},              // retitles the terminal
      {"\x1b]52;c;ZXZpbA==\x07", kR + "]52;c;ZXZpbA==" + kR},  // writes the clipboard
      {"a\tb\nc\rd", "a" + kR + "b" + kR + "c" + kR + "d"},
      {std::string("nul\0x", 5), "nul" + kR + "x"},
      {"del\x7f", "del" + kR},
      {"\xc2\x9b"
       "2J",
       kR + "2J"},  // C1 CSI as UTF-8
      {"\x9b"
       "2J",
       kR + "2J"},               // the same as a lone byte
      {"\xc2\xa0", "\xc2\xa0"},  // U+00A0 is printable
      {"bad\xff", "bad" + kR},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(terminalSafe(in), out) << in;
}

TEST(Console, PeerTextIsMadeSafeOurOwnIsNot) {
  std::ostringstream out;
  Console console(out);
  console.line("ours\tstays");
  console.peerLine("错误信息: ", "\x1b[2Jgone");
  console.peerText("code\n");
  console.write("\r[=>] 50%");
  EXPECT_EQ(out.str(), "ours\tstays\n错误信息: " + kR + "[2Jgone\ncode" + kR + "\r[=>] 50%");
}

TEST(ReplaceInvalidUtf8, OneReplacementPerBadByte) {
  EXPECT_EQ(replaceInvalidUtf8("ok \xe2\x82\xac"), "ok \xe2\x82\xac");
  EXPECT_EQ(replaceInvalidUtf8("\xf0\x9f\x98"), kR + kR + kR);
  EXPECT_EQ(replaceInvalidUtf8("\xf4\x90\x80\x80"), kR + kR + kR + kR);  // past U+10FFFF
  EXPECT_EQ(replaceInvalidUtf8("\x01\x7f"), "\x01\x7f");                 // control characters are valid UTF-8
}

}  // namespace
