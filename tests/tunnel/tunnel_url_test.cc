#include "tunnel/tunnel_url.h"

#include <gtest/gtest.h>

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
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseTunnelURL(c.text), c.url) << c.name;
}

}  // namespace
}  // namespace sonwick
