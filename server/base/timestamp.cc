#include "base/timestamp.h"

#include <ctime>

namespace sonwick {
namespace {

// Howard Hinnant's civil-date algorithms, valid far beyond year 1..9999.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

int64_t floorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

void put2(std::string& s, unsigned v) {
  s += static_cast<char>('0' + v / 10);
  s += static_cast<char>('0' + v % 10);
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

unsigned daysIn(int64_t y, unsigned m) {
  static constexpr unsigned k[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return k[m - 1];
}

}  // namespace

Timestamp Timestamp::fromSystem(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  Timestamp ts;
  ts.seconds = floorDiv(ns, 1000000000);
  ts.nanos = static_cast<int32_t>(ns - ts.seconds * 1000000000);
  time_t tt = static_cast<time_t>(ts.seconds);
  struct tm local {};
  localtime_r(&tt, &local);
  ts.offset = static_cast<int32_t>(local.tm_gmtoff);
  return ts;
}

std::chrono::nanoseconds Timestamp::since(const Timestamp& earlier) const {
  // Differences beyond about ±290 years saturate; only their sign and size matter.
  constexpr int64_t kLimit = 9'000'000'000;        // seconds
  const int64_t secs = seconds - earlier.seconds;  // both within year 1..9999: no overflow
  if (secs > kLimit) return std::chrono::nanoseconds::max();
  if (secs < -kLimit) return std::chrono::nanoseconds::min();
  return std::chrono::nanoseconds(secs * 1'000'000'000 + (nanos - earlier.nanos));
}

std::string formatRFC3339(const Timestamp& t) {
  const int64_t local = t.seconds + t.offset;
  const int64_t days = floorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  std::string s;
  std::string ys = std::to_string(y < 0 ? -y : y);
  if (y < 0) s += '-';
  if (ys.size() < 4) s.append(4 - ys.size(), '0');
  s += ys;
  s += '-';
  put2(s, m);
  s += '-';
  put2(s, d);
  s += 'T';
  put2(s, static_cast<unsigned>(secs / 3600));
  s += ':';
  put2(s, static_cast<unsigned>(secs / 60 % 60));
  s += ':';
  put2(s, static_cast<unsigned>(secs % 60));
  if (t.nanos != 0) {
    std::string frac = std::to_string(t.nanos);
    frac.insert(0, 9 - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    s += '.';
    s += frac;
  }
  if (t.offset == 0) {
    s += 'Z';
  } else {
    int off = t.offset;
    s += off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    put2(s, static_cast<unsigned>(off / 3600));
    s += ':';
    put2(s, static_cast<unsigned>(off / 60 % 60));
  }
  return s;
}

Result<Timestamp> parseRFC3339(std::string_view s) {
  const auto bad = [&] { return fail("parsing time \"" + std::string(s) + "\" as RFC 3339: cannot parse"); };
  int year, mon, day, hh, mm, ss;
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mon) || s[7] != '-' ||
      !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hh) || s[13] != ':' ||
      !digits(s, 14, 2, mm) || s[16] != ':' || !digits(s, 17, 2, ss)) {
    return bad();
  }
  if (mon < 1 || mon > 12 || day < 1 ||
      static_cast<unsigned>(day) > daysIn(year, static_cast<unsigned>(mon)) || hh > 23 || mm > 59 ||
      ss > 59) {
    return bad();
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    int64_t frac = 0;
    size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n < 9) frac = frac * 10 + (s[pos] - '0'), ++n;
      ++pos;
    }
    if (pos == start) return bad();
    while (n < 9) frac *= 10, ++n;
    nanos = static_cast<int32_t>(frac);
  }
  int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  Timestamp t;
  t.seconds = daysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day)) * 86400 +
              hh * 3600 + mm * 60 + ss - offset;
  t.nanos = nanos;
  t.offset = offset;
  return t;
}

}  // namespace sonwick
