// A point in time with the UTC offset it is shown in, as RFC 3339 texts carry it.
// The zero value is 0001-01-01T00:00:00Z and means "never".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sonwick {

struct Timestamp {
  // Seconds since 1970-01-01T00:00:00Z; the zero time is year 1.
  static constexpr int64_t kZeroSeconds = -62135596800;
  int64_t seconds = kZeroSeconds;
  int32_t nanos = 0;   // 0..999,999,999
  int32_t offset = 0;  // seconds east of UTC, used only for display

  [[nodiscard]] bool isZero() const { return seconds == kZeroSeconds && nanos == 0; }
  // The same instant (offsets do not count).
  [[nodiscard]] bool sameInstant(const Timestamp& o) const {
    return seconds == o.seconds && nanos == o.nanos;
  }

  // Now, in the local offset.
  static Timestamp fromSystem(std::chrono::system_clock::time_point t);
  // this - earlier, in nanoseconds (saturating).
  [[nodiscard]] std::chrono::nanoseconds since(const Timestamp& earlier) const;
};

// "2006-01-02T15:04:05.999999999Z07:00": fractional seconds only as far as needed
// (trailing zeros dropped), "Z" for offset 0.
[[nodiscard]] std::string formatRFC3339(const Timestamp& t);
[[nodiscard]] Result<Timestamp> parseRFC3339(std::string_view text);

}  // namespace sonwick
