#include "tunnel/tunnel_url.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

namespace sonwick {
namespace {

TEST(ParseTunnelURL, FindsTheFirstAcceptableAddress) {
  struct Case {
    const char* name;
    std::string text;
    const char* url;
  };
  const Case cases[] = {
      {"quick address inside a banner", "INF |  https://abc-123.trycloudflare.com  |",
       "https://abc-123.trycloudflare.com"},
      {"capitals in the label are lowered", "go to https://AbC-Def.trycloudflare.com now",
       "https://abc-def.trycloudflare.com"},
      {"nothing after the domain is taken", "https://abc.trycloudflare.com:443/path?x#y",
       "https://abc.trycloudflare.com"},
      {"funnel address", "https://Mac.Tail1234.ts.net (Funnel on)", "https://mac.tail1234.ts.net"},
      {"funnel first, quick later: quick wins", "https://mac.tail1.ts.net then https://q.trycloudflare.com",
       "https://q.trycloudflare.com"},
      {"funnel name runs to the last domain", "https://a.ts.net.b.ts.net", "https://a.ts.net.b.ts.net"},
      {"two labels under the quick domain give nothing", "https://a.b.trycloudflare.com", ""},
      {"single-label funnel first; a later valid one is not looked for",
       "https://mac.ts.net and https://mac.tail1.ts.net", ""},
      {"scheme in capitals is not matched", "HTTPS://abc.trycloudflare.com", ""},
      {"domain in capitals is not matched", "https://abc.TRYCLOUDFLARE.COM", ""},
      {"plain http", "http://abc.trycloudflare.com", ""},
      {"no address", "Requesting new quick Tunnel on trycloudflare.com...", ""},
      {"the service's own host in a failure is no address",
       R"(ERR Failed to create new quick Tunnel error="Post \"https://api.trycloudflare.com/tunnel\": EOF")",
       ""},
      {"nor in capitals", "see https://API.trycloudflare.com", ""},
      {"a label that only starts with api is one", "https://api-words.trycloudflare.com",
       "https://api-words.trycloudflare.com"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseTunnelURL(c.text), c.url) << c.name;
}

// The domain as a regular expression matching exactly that text.
std::string quoted(const std::string& domain) {
  std::string out;
  for (char c : domain) {
    if (c == '.' || c == '-') out += '\\';
    out += c;
  }
  return out;
}

// The matcher must find what an ECMAScript regular expression finds (leftmost
// match, greedy class giving back only what the rest needs), on many short texts
// built from pieces that make near misses likely: schemes cut short, dots and
// hyphens next to pieces of the domain, characters outside the class.
TEST(TunnelAddressPattern, AgreesWithARegularExpression) {
  struct Pattern {
    const char* name;
    const TunnelAddressPattern& matcher;
    std::string regex;
  };
  const std::string alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Short domains whose letters and dots are also label characters, so a greedy
  // run can swallow part of a domain and has to give it back.
  const TunnelAddressPattern shortFunnel(alnum + ".-", "a.b");
  const TunnelAddressPattern shortQuick(alnum + "-", "a-a");
  const Pattern patterns[] = {
      {"quick", quickTunnelPattern(), "https://[A-Za-z0-9-]+\\." + quoted(quickTunnelPattern().domain())},
      {"funnel", funnelPattern(), "https://[A-Za-z0-9.-]+\\." + quoted(funnelPattern().domain())},
      {"short funnel", shortFunnel, "https://[A-Za-z0-9.-]+\\.a\\.b"},
      {"short quick", shortQuick, "https://[A-Za-z0-9-]+\\.a\\-a"},
  };
  for (const auto& p : patterns) {
    const std::regex re(p.regex, std::regex::ECMAScript);
    const std::string domain = p.matcher.domain();
    // Each text is a few segments, each a near miss of an address or an address:
    // something before, a scheme (often the right one), a label that may hold dots,
    // hyphens, pieces of the domain or characters outside the class, and an ending.
    const std::vector<std::string> before = {"", "", " ", "x", ":", "/", "https", "s"};
    const std::vector<std::string> schemes = {"https://", "https://", "https://",
                                              "https:/",  "http://",  "HTTPS://"};
    const std::vector<std::string> label = {"a",
                                            "Z",
                                            "9",
                                            "-",
                                            ".",
                                            "..",
                                            "a.",
                                            "_",
                                            "é",
                                            ":",
                                            "/",
                                            domain,
                                            domain.substr(0, 2),
                                            domain.substr(1),
                                            "https://"};
    const std::vector<std::string> endings = {
        "", " ", "." + domain, "." + domain, "." + domain + ".x", domain, "." + domain.substr(0, 2), "\n"};
    std::mt19937 random(20261215);
    auto any = [&random](const std::vector<std::string>& from) {
      return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
    };
    std::uniform_int_distribution<std::size_t> segments(0, 3);
    std::uniform_int_distribution<std::size_t> labelPieces(0, 4);
    int matches = 0;
    for (int i = 0; i < 20000; ++i) {
      std::string text;
      for (std::size_t s = segments(random); s > 0; --s) {
        text += any(before) + any(schemes);
        for (std::size_t k = labelPieces(random); k > 0; --k) text += any(label);
        text += any(endings);
      }
      std::smatch m;
      const bool found = std::regex_search(text, m, re);
      const auto got = p.matcher.firstMatch(text);
      ASSERT_EQ(got.has_value(), found) << p.name << ": " << text;
      if (found) {
        ++matches;
        ASSERT_EQ(std::string(*got), m.str(0)) << p.name << ": " << text;
        ASSERT_EQ(got->data(), text.data() + m.position(0)) << p.name << ": " << text;
      }
    }
    // The texts must hit both outcomes often, or the comparison proves little.
    EXPECT_GT(matches, 500) << p.name;
    EXPECT_LT(matches, 19500) << p.name;
  }
}

// Clients may print a line of up to 1 MiB; a backtracking search would not finish.
TEST(TunnelAddressPattern, LongLinesAreSearchedInOnePass) {
  std::string dots;
  for (int i = 0; i < (1 << 19); ++i) dots += "a.";
  const std::string domain = funnelPattern().domain();
  const std::string schemes = [] {
    std::string s;
    for (int i = 0; i < (1 << 17); ++i) s += "https://";
    return s;
  }();
  struct Case {
    const char* name;
    std::string text;
    std::size_t matchSize;  // 0: no match
  };
  const Case cases[] = {
      {"a long run of labels with no domain", "https://" + dots + "x", 0},
      {"a long run of labels ending in the domain", "https://" + dots + domain,
       8 + dots.size() + domain.size()},
      {"many schemes with nothing after them", schemes, 0},
      {"many schemes, then an address", schemes + "x." + domain, 8 + 2 + domain.size()},
  };
  for (const auto& c : cases) {
    const auto m = funnelPattern().firstMatch(c.text);
    EXPECT_EQ(m ? m->size() : 0, c.matchSize) << c.name;
  }
}

}  // namespace
}  // namespace sonwick
