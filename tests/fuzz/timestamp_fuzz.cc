// RFC 3339 times (base/timestamp.h).
//
// The input is read twice: as text, which parseRFC3339 must accept exactly when a
// reader written here on std::chrono's calendar does, giving the same instant and
// offset; and as a time (seconds, nanoseconds, offset in minutes) within years
// 1-9999, which must survive format -> parse. Whatever parses formats to a text
// that parses back to the same time and formats to itself.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/timestamp.h"
#include "fuzz_common.h"

namespace {

struct Reading {
  int64_t seconds;
  int32_t nanos;
  int32_t offset;
};

std::optional<int> number(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (char c : s.substr(pos, n)) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// "YYYY-MM-DDTHH:MM:SS", an optional "." and one or more digits (the first nine
// count), then "Z" or "+hh:mm"/"-hh:mm" with hh < 24, and nothing after.
std::optional<Reading> reference(std::string_view s) {
  using namespace std::chrono;
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  if (s.size() < kShape.size()) return std::nullopt;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return std::nullopt;
  }
  const year_month_day date{year{*number(s, 0, 4)}, month{static_cast<unsigned>(*number(s, 5, 2))},
                            day{static_cast<unsigned>(*number(s, 8, 2))}};
  const int h = *number(s, 11, 2), m = *number(s, 14, 2), sec = *number(s, 17, 2);
  if (!date.ok() || h > 23 || m > 59 || sec > 59) return std::nullopt;
  std::string_view rest = s.substr(kShape.size());
  std::string frac;
  if (rest.starts_with('.')) {
    rest.remove_prefix(1);
    size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (n == 0) return std::nullopt;
    frac = std::string(rest.substr(0, std::min<size_t>(n, 9)));
    rest.remove_prefix(n);
  }
  frac.resize(9, '0');
  int32_t offset = 0;
  if (rest == "Z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':' && number(rest, 1, 2) &&
             number(rest, 4, 2) && *number(rest, 1, 2) < 24 && *number(rest, 4, 2) < 60) {
    offset = (*number(rest, 1, 2) * 3600 + *number(rest, 4, 2) * 60) * (rest[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  const auto local = sys_days{date}.time_since_epoch() + hours{h} + minutes{m} + seconds{sec};
  return Reading{duration_cast<seconds>(local).count() - offset, static_cast<int32_t>(std::stol(frac)),
                 offset};
}

void roundTrip(const sonwick::Timestamp& t, const char* what) {
  const std::string text = sonwick::formatRFC3339(t);
  auto back = sonwick::parseRFC3339(text);
  fuzz::check(back && back->sameInstant(t) && back->offset == t.offset, what, text);
  fuzz::check(sonwick::formatRFC3339(*back) == text, "format is not stable", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto parsed = sonwick::parseRFC3339(text);
  auto want = reference(text);
  fuzz::check(parsed.has_value() == want.has_value(),
              parsed ? "parse accepted a malformed time" : "parse refused a time", text);
  if (parsed) {
    fuzz::check(
        parsed->seconds == want->seconds && parsed->nanos == want->nanos && parsed->offset == want->offset,
        "parse read another time", text);
    roundTrip(*parsed, "a parsed time does not survive format -> parse");
  }

  if (size >= 16) {
    // Years 1-9999 in the offset's own clock, whole minutes of offset up to 23:59.
    constexpr int64_t kFirst = sonwick::Timestamp::kZeroSeconds;
    constexpr int64_t kSpan = 253402300800 - kFirst;  // up to 9999-12-31T23:59:59
    uint64_t a, b;
    std::memcpy(&a, data, 8);
    std::memcpy(&b, data + 8, 8);
    sonwick::Timestamp t;
    t.offset = static_cast<int32_t>(static_cast<int64_t>(b % 2879) - 1439) * 60;
    const int64_t lo = kFirst - std::min<int64_t>(t.offset, 0),
                  hi = kFirst + kSpan - std::max<int64_t>(t.offset, 0);
    t.seconds = lo + static_cast<int64_t>(a % static_cast<uint64_t>(hi - lo));
    t.nanos = static_cast<int32_t>((b >> 16) % 1000000000);
    roundTrip(t, "a time does not survive format -> parse");
  }
  return 0;
}
