// The command line: the option parser, and its integer reader against the C library's.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "model/var.hpp"
#include "net/number.hpp"

using quarlo::fuzz::check;
using quarlo::net::IntForm;
using quarlo::net::parseInt64;

namespace {

struct Reference {
  bool ok = false;
  long long value = 0;
};

// The C library's reading of an optional sign, then digits in `base` (strtoull's own prefix
// rules for base 16 and 0), as the whole text and within the signed 64-bit range.
Reference libcRead(const std::string& text, int base) {
  std::size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  const std::string digits = text.substr(at);
  // strtoull would take blanks and a second sign here; the text under test must not.
  if (digits.empty() || !std::isalnum(static_cast<unsigned char>(digits[0]))) return {};
  errno = 0;
  char* end = nullptr;
  const unsigned long long magnitude = std::strtoull(digits.c_str(), &end, base);
  if (errno == ERANGE || end != digits.c_str() + digits.size()) return {};
  const unsigned long long limit = negative ? 1ULL << 63 : (1ULL << 63) - 1;
  if (magnitude > limit) return {};
  return {true, negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude)};
}

// strtoll(..., 0) knows 0x and a bare leading 0; the reader also takes 0o and 0b.
Reference prefixedReference(const std::string& text) {
  const std::size_t sign = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (text.size() >= sign + 2 && text[sign] == '0') {
    const char p = text[sign + 1];
    if (p == 'o' || p == 'O' || p == 'b' || p == 'B') {
      const std::string rest = text.substr(0, sign) + text.substr(sign + 2);
      // "0o" with nothing after it, or a sign where the digits should be, is no number.
      if (rest.size() == sign || !std::isalnum(static_cast<unsigned char>(rest[sign]))) return {};
      return libcRead(rest, p == 'o' || p == 'O' ? 8 : 2);
    }
  }
  return libcRead(text, 0);
}

void compare(const std::string& text, IntForm form, const Reference& want) {
  const auto got = parseInt64(text, form);
  check(got.has_value() == want.ok, "the integer reader accepts exactly what the C library reads");
  if (got) check(*got == want.value, "the integer reader reads the value the C library reads");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(quarlo::fuzz::text(data, size));
  compare(text, IntForm::Prefixed, prefixedReference(text));
  compare(text, IntForm::Decimal, libcRead(text, 10));

  // An integer option reads its value with the same reader.
  {
    std::ostringstream err;
    const auto options = quarlo::model::parseOptions("quarlo", {"-asn", text}, err);
    const auto direct = parseInt64(text, IntForm::Prefixed);
    check(options.has_value() == direct.has_value(), "-asn takes exactly the integers the reader takes");
    if (options) check(options->asn == *direct, "-asn holds the value read");
  }

  // Any argument list: the outcome is a run, the usage listing (0) or a complaint (2), and
  // a complaint always says something.
  std::vector<std::string> args;
  std::string::size_type start = 0;
  for (;;) {
    const auto nul = text.find('\0', start);
    args.push_back(text.substr(start, nul - start));
    if (nul == std::string::npos) break;
    start = nul + 1;
  }
  std::ostringstream err;
  const auto options = quarlo::model::parseOptions("quarlo", args, err);
  if (options) {
    check(options->max >= 1, "a run has at least one probe slot");
  } else {
    check(options.error() == 0 || options.error() == 2, "the exit status is 0 or 2");
    check(!err.str().empty(), "the usage listing or the complaint is written");
  }
  return 0;
}
