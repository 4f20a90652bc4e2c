#include "menu/input.hpp"

#include "net/number.hpp"

namespace quarlo::menu {

namespace {

class Reader {
 public:
  explicit Reader(std::istream& in) : in_(in) {}

  // The next byte without taking it; EOF at the end of input or when the budget is spent.
  int peek() {
    if (used_ >= kMaxInputBytes) return std::char_traits<char>::eof();
    return in_.peek();
  }
  void take() {
    in_.get();
    ++used_;
  }

  // Skips blanks on the current line; false when the line or the input ends first.
  bool skipBlanks() {
    for (;;) {
      const int c = peek();
      if (c == std::char_traits<char>::eof() || c == '\n') return false;
      if (!isBlank(c)) return true;
      take();
    }
  }

  // An optional sign and the decimal digits after it, read up to the first other byte.
  std::optional<std::int64_t> number() {
    if (!skipBlanks()) return std::nullopt;
    std::string text;
    if (const int c = peek(); c == '+' || c == '-') {
      text += static_cast<char>(c);
      take();
    }
    for (int c = peek(); c >= '0' && c <= '9'; c = peek()) {
      text += static_cast<char>(c);
      take();
    }
    auto value = net::parseInt64(text, net::IntForm::Decimal);
    if (!value) return std::nullopt;
    // The items are separated: a number ends at a blank, never at the next item.
    if (const int c = peek(); c == std::char_traits<char>::eof() || !isBlank(c)) return std::nullopt;
    return *value;
  }

  std::optional<std::string> word() {
    if (!skipBlanks()) return std::nullopt;
    std::string out;
    for (int c = peek(); c != std::char_traits<char>::eof() && !isBlank(c) && c != '\n'; c = peek()) {
      out += static_cast<char>(c);
      take();
    }
    // A word cut off by the budget was never read whole.
    if (used_ >= kMaxInputBytes) return std::nullopt;
    return out;
  }

 private:
  static bool isBlank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

  std::istream& in_;
  std::size_t used_ = 0;
};

}  // namespace

std::optional<Filter> readFilter(std::istream& in) {
  Reader r(in);
  Filter f;
  auto asn = r.number();
  if (!asn) return std::nullopt;
  auto port = r.number();
  if (!port) return std::nullopt;
  auto iata = r.word();
  if (!iata) return std::nullopt;
  f.asn = *asn;
  f.port = *port;
  f.iata = std::move(*iata);
  return f;
}

}  // namespace quarlo::menu
