#include "base/timestamp.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace sonwick {
namespace {

TEST(Timestamp, FormatsAndParsesRFC3339) {
  struct Case {
    const char* text;
    int64_t seconds;
    int32_t nanos;
    int32_t offset;
  } cases[] = {
      {"0001-01-01T00:00:00Z", Timestamp::kZeroSeconds, 0, 0},
      {"2026-12-15T04:44:27Z", 1797309867, 0, 0},
      {"2026-12-15T05:44:27.5+01:00", 1797309867, 500000000, 3600},
      {"2026-12-14T23:14:27.000000001-05:30", 1797309867, 1, -19800},
      {"2024-02-29T12:00:00.123456789Z", 1709208000, 123456789, 0},
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->seconds, c.seconds) << c.text;
    EXPECT_EQ(t->nanos, c.nanos) << c.text;
    EXPECT_EQ(t->offset, c.offset) << c.text;
    EXPECT_EQ(formatRFC3339(*t), c.text);
  }
  EXPECT_TRUE(parseRFC3339("0001-01-01T00:00:00Z")->isZero());
  EXPECT_EQ(formatRFC3339(Timestamp{}), "0001-01-01T00:00:00Z");
  // Trailing zeros of the fraction are dropped when written.
  EXPECT_EQ(formatRFC3339(*parseRFC3339("2026-01-02T03:04:05.120Z")), "2026-01-02T03:04:05.12Z");
}

TEST(Timestamp, RefusesMalformedTimes) {
  for (const char* bad : {"", "2026-12-15", "2026-12-15T04:44:27", "2026-13-01T00:00:00Z",
                          "2026-02-30T00:00:00Z", "2026-12-15T24:00:00Z", "2026-12-15 04:44:27Z",
                          "2026-12-15T04:44:27.Z", "2026-12-15T04:44:27+0100", "2026-12-15T04:44:27Zjunk"}) {
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
  }
}

TEST(Timestamp, NowCarriesTheLocalOffset) {
  testing::ScopedEnv tz("TZ", "Asia/Kolkata");
  ::tzset();
  auto t = Timestamp::fromSystem(std::chrono::system_clock::now());
  EXPECT_EQ(t.offset, 19800);
  EXPECT_NE(formatRFC3339(t).find("+05:30"), std::string::npos);
  tz.set("TZ", "UTC");
  ::tzset();
  EXPECT_EQ(formatRFC3339(Timestamp::fromSystem(std::chrono::system_clock::now())).back(), 'Z');
}

}  // namespace
}  // namespace sonwick
