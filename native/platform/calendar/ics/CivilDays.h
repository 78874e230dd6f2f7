// Civil dates as day numbers (days since 1970-01-01), for the rule stepper
// and the zone conversions. By hand rather than through <chrono>, with the
// same arithmetic: a window may lie millions of years away (its bounds are
// any double), and std::chrono::year holds only -32767 to 32767.
#pragma once

namespace calendar {

inline long long floorDiv(long long a, long long b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}
inline int floorMod(long long a, int b) { return static_cast<int>(a - floorDiv(a, b) * b); }

inline long long dayNumber(long long y, int m, int d) {
  y -= m <= 2;
  const long long era = floorDiv(y, 400);
  const long long yoe = y - era * 400;
  const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  long long year;
  int month;
  int day;
};

inline Civil civilOf(long long n) {
  n += 719468;
  const long long era = floorDiv(n, 146097);
  const long long doe = n - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

// 0 for Sunday .. 6 for Saturday; 1970-01-01 was a Thursday.
inline int weekdayOf(long long n) { return floorMod(n + 4, 7); }

inline int daysInMonth(long long y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : days[m - 1];
}

}  // namespace calendar
