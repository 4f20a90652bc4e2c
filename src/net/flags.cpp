#include "net/flags.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "net/number.hpp"
#include "net/utf8.hpp"

namespace quarlo::net {

namespace {

std::optional<bool> parseBool(std::string_view s) {
  static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(yes), std::end(yes), s) != std::end(yes)) return true;
  if (std::find(std::begin(no), std::end(no), s) != std::end(no)) return false;
  return std::nullopt;
}

}  // namespace

std::string quoteText(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = firstUtf8Char(s.substr(i)).length;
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
  flags_.push_back(
      {std::move(name), Kind::Int, std::move(help), std::to_string(def), [target](std::string_view v) -> Status {
         auto parsed = parseInt64(v, IntForm::Prefixed);
         if (!parsed) return parsed.failure();
         *target = *parsed;
         return {};
       }});
}

void FlagSet::addString(std::string name, std::string* target, std::string def, std::string help) {
  *target = def;
  flags_.push_back(
      {std::move(name), Kind::String, std::move(help), std::move(def), [target](std::string_view v) -> Status {
         *target = std::string(v);
         return {};
       }});
}

void FlagSet::addBool(std::string name, bool* target, bool def, std::string help) {
  *target = def;
  flags_.push_back(
      {std::move(name), Kind::Bool, std::move(help), def ? "true" : "false", [target](std::string_view v) -> Status {
         auto parsed = parseBool(v);
         if (!parsed) return fail("parse error");
         *target = *parsed;
         return {};
       }});
}

void FlagSet::addStringList(std::string name, std::vector<std::string>* target, std::string help) {
  target->clear();
  flags_.push_back({std::move(name), Kind::String, std::move(help), "", [target](std::string_view v) -> Status {
                      target->emplace_back(v);
                      return {};
                    }});
}

void FlagSet::checkInt(std::string_view name, std::function<Status(std::int64_t)> check) {
  Flag* flag = find(name);
  if (flag == nullptr || flag->kind != Kind::Int) return;
  flag->set = [inner = flag->set, check = std::move(check)](std::string_view v) -> Status {
    auto parsed = parseInt64(v, IntForm::Prefixed);
    if (!parsed) return parsed.failure();
    if (auto checked = check(*parsed); !checked) return checked;
    return inner(v);
  };
}

void FlagSet::checkString(std::string_view name, std::function<Status(std::string_view)> check) {
  Flag* flag = find(name);
  if (flag == nullptr || flag->kind != Kind::String) return;
  flag->set = [inner = flag->set, check = std::move(check)](std::string_view v) -> Status {
    if (auto checked = check(v); !checked) return checked;
    return inner(v);
  };
}

FlagSet::Outcome FlagSet::complain(const std::string& text, std::ostream& err) const {
  err << text << "\n";
  printUsage(err);
  return Outcome::Error;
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
  auto complain = [&](const std::string& text) { return this->complain(text, err); };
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
      if (auto set = flag->set(value ? *value : "true"); !set)
        return complain("invalid boolean value " + quoteText(*value) + " for -" + name + ": " + set.error());
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return complain("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (auto set = flag->set(*value); !set)
      return complain("invalid value " + quoteText(*value) + " for flag -" + name + ": " + set.error());
  }
  return Outcome::Ok;
}

}  // namespace quarlo::net
