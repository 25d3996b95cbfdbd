#include "registry/tunnel_rule.h"

#include <gtest/gtest.h>

#include <string>

#include "base/http_client.h"

namespace sonwick {
namespace {

// Only the one plain form passes, since the text that passes is published as it
// stands and read by other URL parsers on the phone.
TEST(AllowedTunnelURL, AcceptsOnlyThePlainFormOfTheTwoTunnelShapes) {
  struct Case {
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      // One label under the quick-tunnel domain, two or more under the funnel domain.
      {"https://abc-def-123.trycloudflare.com", true},
      {"https://mac.tail1234.ts.net", true},
      {"https://a.b.c.ts.net", true},
      // Port 443 written out, a single "/" after the host, capitals in the host.
      {"https://abc.trycloudflare.com:443", true},
      {"https://mac.tail1234.ts.net:443/", true},
      {"https://abc.trycloudflare.com/", true},
      {"https://ABC.TryCloudflare.COM", true},
      {"https://Mac.Tail1234.TS.NET", true},
      {"https://" + std::string(63, 'a') + ".trycloudflare.com", true},

      {"http://abc.trycloudflare.com", false},
      {"HTTPS://abc.trycloudflare.com", false},
      {"ftp://abc.trycloudflare.com", false},
      {"https:/abc.trycloudflare.com", false},
      {"https:///abc.trycloudflare.com", false},
      {"https://abc.trycloudflare.com:8443", false},
      {"https://abc.trycloudflare.com:0443", false},
      {"https://mac.tail1234.ts.net:00443", false},
      {"https://abc.trycloudflare.com:", false},
      {"https://abc.trycloudflare.com:abc", false},
      {"https://abc.trycloudflare.com:443:443", false},
      {"https://user:pw@abc.trycloudflare.com", false},
      {"https://user@abc.trycloudflare.com", false},
      {"https://@x.trycloudflare.com", false},
      {"https://abc.trycloudflare.com/some/path", false},
      {"https://abc.trycloudflare.com//", false},
      {"https://abc.trycloudflare.com?", false},
      {"https://abc.trycloudflare.com#", false},
      {"https://abc.trycloudflare.com?q=1", false},
      {"https://abc.trycloudflare.com#frag", false},
      {"https://a.b.trycloudflare.com", false},
      {"https://mac.ts.net", false},
      {"https://..ts.net", false},
      {"https://a..b.ts.net", false},
      {"https://.a.b.ts.net", false},
      {"https://a%2eb.ts.net", false},
      {"https://a%zz.b.ts.net", false},
      {"https://a_b.trycloudflare.com", false},
      {"https://a b.trycloudflare.com", false},
      {"https://\u00e9t\u00e9.trycloudflare.com", false},
      {"https://" + std::string(64, 'a') + ".trycloudflare.com", false},
      {std::string("https://abc.trycloudflare.com\0.evil.com", 39), false},
      {std::string("https://abc.trycloudflare.com\0", 30), false},
      {"https://trycloudflare.com", false},
      {"https://ts.net", false},
      {"https://.trycloudflare.com", false},
      {"https://.ts.net", false},
      {"https://abctrycloudflare.com", false},
      {"https://example.com", false},
      {"https://abc.trycloudflare.com.evil.com", false},
      {"https://127.0.0.1:4533", false},
      {"not a url", false},
      {"", false},
      {"abc.trycloudflare.com", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(allowedTunnelURL(c.url), c.allowed) << ::testing::PrintToString(c.url);
}

// Callers that check addresses before sending (downloads) lean on libcurl's
// reading of these edge cases; this pins it down.
TEST(AllowedTunnelURL, UrlParserReadsTheEdgeCasesAsTheRuleNeeds) {
  struct Case {
    const char* url;
    bool userInfo;
    const char* port;
    const char* query;
    const char* fragment;
  };
  const Case cases[] = {
      {"https://@x.trycloudflare.com", true, "", "", ""},
      {"https://:@x.trycloudflare.com", true, "", "", ""},
      {"https://x.trycloudflare.com:", false, "", "", ""},
      {"https://x.trycloudflare.com:0443", false, "0443", "", ""},
      {"https://[::1]:0443/", false, "0443", "", ""},
      {"https://u:p@x.trycloudflare.com:0443/p?", true, "0443", "", ""},
      {"https://x.trycloudflare.com:443", false, "443", "", ""},
      {"https://x.trycloudflare.com?", false, "", "", ""},
      {"https://x.trycloudflare.com#", false, "", "", ""},
      {"https://x.trycloudflare.com/p?a=1#b", false, "", "a=1", "b"},
  };
  for (const auto& c : cases) {
    auto u = parseUrl(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(u->hasUserInfo, c.userInfo) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->query, c.query) << c.url;
    EXPECT_EQ(u->fragment, c.fragment) << c.url;
  }
  auto upper = parseUrl("HTTPS://x.trycloudflare.com");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->scheme, "https");
  EXPECT_FALSE(parseUrl("https://x.trycloudflare.com:44a"));
}

}  // namespace
}  // namespace sonwick
