// The command-line flag parser (main/flags.h) on arguments cut from the input at
// NUL bytes.
//
// Whatever the arguments, parse ends in Ok, Help or Error; an Error explains
// itself, Ok leaves the arguments after the flags as a tail of the list, and an
// integer flag takes a plain decimal or hexadecimal number exactly when strtoll
// reads it and it fits an int.
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_common.h"
#include "main/flags.h"

namespace {

struct Targets {
  bool verbose = false;
  bool on = true;
  std::string dir = "/default";
  std::string s;
  int port = 4533;
  int n = 0;
};

sonwick::FlagSet flagSet(Targets& t) {
  sonwick::FlagSet fs("sonwick-server");
  fs.addBool("v", &t.verbose, "talk more");
  fs.addBool("on", &t.on, "a switch\nover two lines");
  fs.addString("dir", &t.dir, "a folder");
  fs.addString("s", &t.s, "");
  fs.addInt("port", &t.port, "a port");
  fs.addInt("n", &t.n, "a count");
  return fs;
}

// A number strtoll must read the same way: an optional sign, then decimal digits
// not starting with 0, or "0x" and hexadecimal digits; no "_".
bool plainNumber(std::string_view v, int& base) {
  std::string_view t = v;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    return t.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  }
  base = 10;
  return !t.empty() && t[0] != '0' && t.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (;;) {
    size_t nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }

  Targets t;
  auto fs = flagSet(t);
  auto parsed = fs.parse(args);
  using Outcome = sonwick::FlagSet::Outcome;
  switch (parsed.outcome) {
    case Outcome::Ok: {
      fuzz::check(parsed.rest.size() <= args.size(), "more arguments left than given");
      const size_t from = args.size() - parsed.rest.size();
      for (size_t i = 0; i < parsed.rest.size(); ++i) {
        fuzz::check(parsed.rest[i] == args[from + i], "the arguments left are not a tail of the list");
      }
      // What stopped the flags: the end, "--", or an argument that is no flag.
      if (!parsed.rest.empty() && (from == 0 || args[from - 1] != "--")) {
        const std::string& first = parsed.rest.front();
        fuzz::check(first.size() < 2 || first[0] != '-', "a flag was left unparsed", first);
      }
      break;
    }
    case Outcome::Error:
      fuzz::check(!parsed.message.empty(), "an error without a message");
      break;
    case Outcome::Help:
      break;
  }
  (void)fs.usage();

  // The first argument as the value of an integer flag.
  Targets u;
  auto ints = flagSet(u);
  auto one = ints.parse({"-n=" + args[0]});
  int base = 10;
  if (plainNumber(args[0], base)) {
    errno = 0;
    char* end = nullptr;
    const long long want = std::strtoll(args[0].c_str(), &end, base);
    fuzz::check(*end == '\0', "strtoll stopped early", args[0]);
    const bool fits = errno == 0 && want >= INT_MIN && want <= INT_MAX;
    fuzz::check(fits ? one.outcome == Outcome::Ok && u.n == want : one.outcome == Outcome::Error,
                "an integer flag read a number another way", args[0]);
  }
  if (one.outcome == Outcome::Ok) fuzz::check(one.rest.empty(), "-n=<value> left an argument");
  return 0;
}
