#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "net/expected.hpp"

namespace quarlo::net {

// A command-line option parser with the usual single-dash conventions:
// "-name value", "-name=value", two dashes alike, a boolean alone means true,
// parsing stops at the first non-option argument or after "--".
class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void addInt(std::string name, std::int64_t* target, std::int64_t def, std::string help);
  void addString(std::string name, std::string* target, std::string def, std::string help);
  void addBool(std::string name, bool* target, bool def, std::string help);
  // A text option that may be given several times; each occurrence appends its value.
  void addStringList(std::string name, std::vector<std::string>* target, std::string help);
  // A check run on an integer option once it has been set; it returns the reason to refuse.
  void checkInt(std::string_view name, std::function<Status(std::int64_t)> check);
  // The same for a text option.
  void checkString(std::string_view name, std::function<Status(std::string_view)> check);

  enum class Outcome { Ok, Help, Error };
  // On Help the usage listing, on Error the complaint and the usage listing, go to `err`.
  Outcome parse(const std::vector<std::string>& args, std::ostream& err);
  void printUsage(std::ostream& out) const;
  // A complaint about options that are fine one by one but not together, made after parse as
  // parse makes its own: the text, then the usage listing, to `err`.
  Outcome complain(const std::string& text, std::ostream& err) const;

 private:
  enum class Kind { Int, String, Bool };
  struct Flag {
    std::string name;
    Kind kind;
    std::string help;
    std::string defText;
    std::function<Status(std::string_view)> set;  // fails with the reason
  };
  Flag* find(std::string_view name);

  std::string program_;
  std::vector<Flag> flags_;
};

// Go-style quoting of a text for messages: "a\tb", non-printable bytes escaped.
std::string quoteText(std::string_view s);

}  // namespace quarlo::net
