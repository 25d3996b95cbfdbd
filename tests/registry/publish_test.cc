#include "registry/publish.h"

#include <gtest/gtest.h>

namespace sonwick {
namespace {

constexpr const char* kURL = "https://abc.trycloudflare.com";

Timestamp at(int64_t seconds) {
  return Timestamp{seconds, 0, 0};
}

TEST(ShouldPut, PublishesNewAddressesAndStaleOnesOnly) {
  const int64_t t0 = 1'700'000'000;
  struct Case {
    const char* name;
    std::string last, candidate;
    Timestamp lastPutAt, now;
    bool put;
  };
  const Case cases[] = {
      {"empty candidate", kURL, "", at(t0), at(t0 + 10'000'000), false},
      {"candidate not a tunnel", "", "https://example.com", Timestamp{}, at(t0), false},
      {"new address an hour later", "https://old.trycloudflare.com", kURL, at(t0), at(t0 + 3600), true},
      {"never published", kURL, kURL, Timestamp{}, at(t0), true},
      {"five days old", kURL, kURL, at(t0), at(t0 + 5 * 86400), false},
      {"one second short of six days", kURL, kURL, at(t0), at(t0 + 518'399), false},
      {"six days to the second", kURL, kURL, at(t0), at(t0 + 518'400), true},
      {"long ago", kURL, kURL, at(t0), at(t0 + 40 * 86400), true},
      {"clock set back", kURL, kURL, at(t0), at(t0 - 30 * 86400), false},
  };
  for (const auto& c : cases) EXPECT_EQ(shouldPut(c.last, c.candidate, c.lastPutAt, c.now), c.put) << c.name;
}

}  // namespace
}  // namespace sonwick
