#include "net/flags.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace quarlo::net {

std::optional<std::string> parseInt64(std::string_view s, std::int64_t& out) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  unsigned base = 10;
  if (body.size() >= 2 && body[0] == '0') {
    const char p = static_cast<char>(body[1] | 0x20);
    if (p == 'x') base = 16, body.remove_prefix(2);
    else if (p == 'o') base = 8, body.remove_prefix(2);
    else if (p == 'b') base = 2, body.remove_prefix(2);
    else base = 8, body.remove_prefix(1);
  }
  if (body.empty()) return "parse error";
  // Magnitude limit: 2^63 - 1 for positive values, 2^63 for negative ones.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : body) {
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'z') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'Z') digit = static_cast<unsigned>(c - 'A' + 10);
    else return "parse error";
    if (digit >= base) return "parse error";
    if (value > (limit - digit) / base) overflow = true;
    if (!overflow) value = value * base + digit;
  }
  if (overflow) return "value out of range";
  out = negative ? static_cast<std::int64_t>(~value + 1) : static_cast<std::int64_t>(value);
  return std::nullopt;
}

namespace {

std::optional<bool> parseBool(std::string_view s) {
  static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(yes), std::end(yes), s) != std::end(yes)) return true;
  if (std::find(std::begin(no), std::end(no), s) != std::end(no)) return false;
  return std::nullopt;
}

// Length of a valid UTF-8 sequence at the start of s, 0 when invalid.
std::size_t utf8Length(std::string_view s) {
  const auto b = static_cast<unsigned char>(s[0]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || n > s.size()) return 0;
  for (std::size_t i = 1; i < n; ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 0;
  return n;
}

}  // namespace

std::string quoteText(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = utf8Length(s.substr(i));
    if (n > 1) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        }
    }
    ++i;
  }
  return out + "\"";
}

void FlagSet::addInt(std::string name, std::int64_t* target, std::int64_t def, std::string help) {
  *target = def;
  flags_.push_back({std::move(name), Kind::Int, std::move(help), std::to_string(def),
                    [target](std::string_view v) -> std::optional<std::string> {
                      std::int64_t parsed = 0;
                      if (auto reason = parseInt64(v, parsed)) return reason;
                      *target = parsed;
                      return std::nullopt;
                    }});
}

void FlagSet::addString(std::string name, std::string* target, std::string def, std::string help) {
  *target = def;
  flags_.push_back({std::move(name), Kind::String, std::move(help), std::move(def),
                    [target](std::string_view v) -> std::optional<std::string> {
                      *target = std::string(v);
                      return std::nullopt;
                    }});
}

void FlagSet::addBool(std::string name, bool* target, bool def, std::string help) {
  *target = def;
  flags_.push_back({std::move(name), Kind::Bool, std::move(help), def ? "true" : "false",
                    [target](std::string_view v) -> std::optional<std::string> {
                      auto parsed = parseBool(v);
                      if (!parsed) return "parse error";
                      *target = *parsed;
                      return std::nullopt;
                    }});
}

void FlagSet::addStringList(std::string name, std::vector<std::string>* target, std::string help) {
  target->clear();
  flags_.push_back({std::move(name), Kind::String, std::move(help), "",
                    [target](std::string_view v) -> std::optional<std::string> {
                      target->emplace_back(v);
                      return std::nullopt;
                    }});
}

void FlagSet::checkInt(std::string_view name, std::function<std::optional<std::string>(std::int64_t)> check) {
  Flag* flag = find(name);
  if (flag == nullptr || flag->kind != Kind::Int) return;
  flag->set = [inner = flag->set, check = std::move(check)](std::string_view v) -> std::optional<std::string> {
    std::int64_t parsed = 0;
    if (auto reason = parseInt64(v, parsed)) return reason;
    if (auto reason = check(parsed)) return reason;
    return inner(v);
  };
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

void FlagSet::printUsage(std::ostream& out) const {
  out << "Usage of " << program_ << ":\n";
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (f->kind == Kind::Int) line += " int";
    if (f->kind == Kind::String) line += " string";
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f->help;
    const bool zero = (f->kind == Kind::Int && f->defText == "0") || (f->kind == Kind::String && f->defText.empty()) ||
                      (f->kind == Kind::Bool && f->defText == "false");
    if (!zero) line += " (default " + (f->kind == Kind::String ? quoteText(f->defText) : f->defText) + ")";
    out << line << "\n";
  }
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args, std::ostream& err) {
  auto complain = [&](const std::string& text) {
    err << text << "\n";
    printUsage(err);
    return Outcome::Error;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') return Outcome::Ok;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) return Outcome::Ok;  // "--" ends the options
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return complain("bad flag syntax: " + arg);
    std::optional<std::string> value;
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    Flag* flag = find(name);
    if (flag == nullptr) {
      if (name == "help" || name == "h") {
        printUsage(err);
        return Outcome::Help;
      }
      return complain("flag provided but not defined: -" + name);
    }
    if (flag->kind == Kind::Bool) {
      if (auto reason = flag->set(value ? *value : "true"))
        return complain("invalid boolean value " + quoteText(*value) + " for -" + name + ": " + *reason);
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return complain("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (auto reason = flag->set(*value))
      return complain("invalid value " + quoteText(*value) + " for flag -" + name + ": " + *reason);
  }
  return Outcome::Ok;
}

}  // namespace quarlo::net
