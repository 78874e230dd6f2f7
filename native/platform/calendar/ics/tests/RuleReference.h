// The library's own stepping of a rule from its first occurrence, with the
// bounds the store applies: what the rule stepper must give.
#pragma once

#include <libical/ical.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "calendar/ics/CivilDays.h"
#include "calendar/ics/WindowAnswer.h"
#include "calendar/ics/ZoneCache.h"

namespace calendar {

// The occurrences whose instants lie in [lower, end), from at most
// `maxSteps` steps of the library's iterator.
inline std::vector<WallInstant> libraryOccurrences(const icalrecurrencetype& rule,
                                                   const icaltimetype& start, Zone zone,
                                                   double lower, double end, int maxSteps) {
  // Past this, no wall-clock time is read before `end` in any zone.
  constexpr double kZoneMargin = 5 * 86400.0;
  std::vector<WallInstant> out;
  icalrecur_iterator* it = icalrecur_iterator_new(rule, start);
  if (it == nullptr) return out;
  for (int step = 0; step < maxSteps; ++step) {
    icaltimetype t = icalrecur_iterator_next(it);
    if (icaltime_is_null_time(t)) break;
    t.zone = nullptr;
    if (instantOf(t, Zone{nullptr, true}) > end + kZoneMargin) break;
    const double instant = instantOf(t, zone);
    if (instant >= lower && instant < end) out.push_back({instant, t});
  }
  icalrecur_iterator_free(it);
  return out;
}

// The occurrences whose instants lie in [lower, end) of a YEARLY rule with
// BYWEEKNO and BYDAY weekdays, which the library numbers wrongly: found day
// by day from DTSTART (itself an occurrence) to the year 2400, each day
// tried against the rule. A week belongs to the year that holds its fourth
// day, and is numbered from that year's first such week.
inline std::vector<WallInstant> numberedWeekOccurrences(const icalrecurrencetype& rule,
                                                        const icaltimetype& start, Zone zone,
                                                        double lower, double end) {
  constexpr double kZoneMargin = 5 * 86400.0;
  const int weekStart = rule.week_start == ICAL_NO_WEEKDAY ? 1 : rule.week_start - 1;
  const auto weekOf = [weekStart](long long day) {  // year, number, weeks in that year
    const long long fourth = day - floorMod(weekdayOf(day) - weekStart, 7) + 3;
    const long long year = civilOf(fourth).year;
    const long long lateDay = dayNumber(year, 12, 31) - 3;
    const long long lastFourth = lateDay - floorMod(weekdayOf(lateDay) - weekStart, 7) + 3;
    const long long january1 = dayNumber(year, 1, 1);
    return std::tuple{year, (fourth - january1) / 7 + 1, (lastFourth - january1) / 7 + 1};
  };
  std::vector<WallInstant> out;
  int counted = 0;
  const long long first = dayNumber(start.year, start.month, start.day);
  for (long long day = first; day < dayNumber(2400, 1, 1); ++day) {
    const Civil c = civilOf(day);
    icaltimetype wall = start;
    wall.year = static_cast<int>(c.year);
    wall.month = c.month;
    wall.day = c.day;
    if (instantOf(wall, Zone{nullptr, true}) > end + kZoneMargin) break;
    if (!icaltime_is_null_time(rule.until)) {
      icaltimetype until = rule.until;
      until.zone = nullptr;
      if (icaltime_compare(wall, until) > 0) break;
    }
    if ((c.year - start.year) % rule.interval != 0) continue;
    bool onWeekday = false;
    for (int i = 0; i < ICAL_BY_DAY_SIZE && rule.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
      onWeekday |= static_cast<int>(icalrecurrencetype_day_day_of_week(rule.by_day[i])) - 1 ==
                   weekdayOf(day);
    }
    const auto [weekYear, number, weeks] = weekOf(day);
    bool inWeek = false;
    for (int i = 0; i < ICAL_BY_WEEKNO_SIZE && rule.by_week_no[i] != ICAL_RECURRENCE_ARRAY_MAX;
         ++i) {
      const long long n = rule.by_week_no[i];
      inWeek |= (n > 0 ? n : weeks + 1 + n) == number;
    }
    if (!onWeekday || !inWeek) continue;
    if (rule.count > 0 && ++counted > rule.count) break;
    const double instant = instantOf(wall, zone);
    if (instant >= lower && instant < end) out.push_back({instant, wall});
  }
  return out;
}

// The occurrences as the store merges them: in time order, each instant once.
inline std::string describeOccurrences(std::vector<WallInstant> occurrences) {
  std::stable_sort(
      occurrences.begin(), occurrences.end(),
      [](const WallInstant& a, const WallInstant& b) { return a.instant < b.instant; });
  std::string out;
  for (std::size_t i = 0; i < occurrences.size(); ++i) {
    const WallInstant& o = occurrences[i];
    if (i > 0 && occurrences[i - 1].instant == o.instant) continue;
    out += std::to_string(static_cast<long long>(o.instant)) + "=" +
           icaltime_as_ical_string(o.wall) + " ";
  }
  return out;
}

}  // namespace calendar
