#include "main/flags.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace sonwick {
namespace {

bool parseBool(std::string_view s, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue)
    if (s == t) return out = true, true;
  for (auto f : kFalse)
    if (s == f) return out = false, true;
  return false;
}

// Integer syntax with base prefixes (0x, 0o, 0b, a leading 0 for octal) and "_"
// between digits. Returns "" on success, else "parse error" or "value out of range".
std::string parseInt(std::string_view s, int& out) {
  std::string_view t = s;
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  if (t.size() >= 2 && t[0] == '0') {
    char p = static_cast<char>(t[1] | 0x20);
    if (p == 'x') base = 16, prefixed = true;
    if (p == 'o') base = 8, prefixed = true;
    if (p == 'b') base = 2, prefixed = true;
    if (prefixed) {
      t.remove_prefix(2);
    } else {
      base = 8;
      t.remove_prefix(1);
    }
  }
  if (t.empty() && !(base == 8 && !prefixed)) return "parse error";
  long long v = 0;
  bool overflow = false, lastUnderscore = true;
  for (char c : t) {
    if (c == '_') {
      if (lastUnderscore) return "parse error";
      lastUnderscore = true;
      continue;
    }
    lastUnderscore = false;
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      d = (c | 0x20) - 'a' + 10;
    } else {
      return "parse error";
    }
    if (d >= base) return "parse error";
    if (v > (LLONG_MAX - d) / base) overflow = true;
    if (!overflow) v = v * base + d;
  }
  if (!t.empty() && lastUnderscore) return "parse error";
  if (neg) v = -v;
  if (overflow || v > INT_MAX || v < INT_MIN) return "value out of range";
  out = static_cast<int>(v);
  return "";
}

}  // namespace

void FlagSet::addBool(std::string name, bool* target, std::string usage) {
  flags_.push_back({std::move(name), Kind::Bool, target, std::move(usage), *target ? "true" : ""});
}

void FlagSet::addString(std::string name, std::string* target, std::string usage) {
  std::string def;
  if (!target->empty()) {
    def = "\"";
    def += *target;  // shown quoted
    def += "\"";
  }
  flags_.push_back({std::move(name), Kind::String, target, std::move(usage), def});
}

void FlagSet::addInt(std::string name, int* target, std::string usage) {
  flags_.push_back(
      {std::move(name), Kind::Int, target, std::move(usage), *target ? std::to_string(*target) : ""});
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

FlagSet::Parsed FlagSet::parse(const std::vector<std::string>& args) {
  Parsed p;
  size_t i = 0;
  auto error = [&](std::string m) {
    p.outcome = Outcome::Error;
    p.message = std::move(m);
    return p;
  };
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return error("bad flag syntax: " + a);
    ++i;
    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    Flag* f = find(name);
    if (!f) {
      if (name == "help" || name == "h") {
        p.outcome = Outcome::Help;
        return p;
      }
      return error("flag provided but not defined: -" + name);
    }
    if (f->kind == Kind::Bool) {
      bool b = true;
      if (hasValue && !parseBool(value, b)) {
        return error("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
      }
      *static_cast<bool*>(f->target) = b;
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) return error("flag needs an argument: -" + name);
      value = args[i++];
    }
    if (f->kind == Kind::String) {
      *static_cast<std::string*>(f->target) = value;
    } else {
      int n = 0;
      if (auto why = parseInt(value, n); !why.empty()) {
        return error("invalid value \"" + value + "\" for flag -" + name + ": " + why);
      }
      *static_cast<int*>(f->target) = n;
    }
  }
  p.rest.assign(args.begin() + static_cast<long>(i), args.end());
  return p;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (f->kind == Kind::String) line += " string";
    if (f->kind == Kind::Int) line += " int";
    // A one-letter switch keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage = f->usage;
    for (size_t k = 0; (k = usage.find('\n', k)) != std::string::npos; k += 6)
      usage.replace(k, 1, "\n    \t");
    line += usage;
    if (!f->defaultText.empty()) line += " (default " + f->defaultText + ")";
    out += line + "\n";
  }
  return out;
}

}  // namespace sonwick
