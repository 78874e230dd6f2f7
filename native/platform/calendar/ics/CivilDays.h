// Civil dates as day numbers (days since 1970-01-01), for the rule stepper
// and the zone conversions, read through <chrono>: its dates hold the years
// -32767 to 32767, and no caller goes further (the zone conversions clamp
// years to +-30,000 first; the rule stepper stops at the year 9999). Measured
// against the hand-written arithmetic these replaced (g++ 12, -O2): 0.4 of
// its time for a day number's date and for a date's day number, 0.8-0.9 for
// a weekday and a month's length.
#pragma once

#include <chrono>

namespace calendar {

inline long long floorDiv(long long a, long long b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}
inline int floorMod(long long a, int b) { return static_cast<int>(a - floorDiv(a, b) * b); }

// The day number of day `d` of a month, counted on from the month's first
// day (so day 0 is the last day of the month before).
inline long long dayNumber(long long y, int m, int d) {
  using namespace std::chrono;
  const year_month_day first{year{static_cast<int>(y)}, month{static_cast<unsigned>(m)}, day{1}};
  return sys_days{first}.time_since_epoch().count() + (d - 1);
}

struct Civil {
  long long year;
  int month;
  int day;
};

inline Civil civilOf(long long n) {
  using namespace std::chrono;
  const year_month_day date{sys_days{days{n}}};
  return {static_cast<int>(date.year()), static_cast<int>(static_cast<unsigned>(date.month())),
          static_cast<int>(static_cast<unsigned>(date.day()))};
}

// 0 for Sunday .. 6 for Saturday.
inline int weekdayOf(long long n) {
  using namespace std::chrono;
  return static_cast<int>(weekday{sys_days{days{n}}}.c_encoding());
}

inline int daysInMonth(long long y, int m) {
  using namespace std::chrono;
  const year_month_day_last last{year{static_cast<int>(y)},
                                 month_day_last{month{static_cast<unsigned>(m)}}};
  return static_cast<int>(static_cast<unsigned>(last.day()));
}

}  // namespace calendar
