#include "calendar/ics/RuleStepper.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <numeric>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "calendar/ics/CivilDays.h"

namespace calendar {

namespace {

constexpr long long kDaySeconds = 86400;

// ---- the rule -------------------------------------------------------------

template <std::size_t N>
std::vector<short> listOf(const short (&values)[N]) {
  std::vector<short> out;
  for (std::size_t i = 0; i < N && values[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    out.push_back(values[i]);
  }
  return out;
}

struct Plan {
  icalrecurrencetype_frequency freq;
  long long interval;
  int count;  // 0: none
  std::optional<icaltimetype> until;
  int weekStart;                                // 0 Sunday .. 6 Saturday
  std::vector<int> weekdays;                    // WEEKLY
  std::vector<std::pair<int, int>> positioned;  // MONTHLY, YEARLY: position (0 all), weekday
  std::vector<int> monthDays;                   // -31..-1, 1..31
  std::vector<int> months;                      // YEARLY: 1..12, sorted
  std::vector<int> weekNumbers;                 // YEARLY: -53..-1, 1..53
  // Sub-daily rules: the length of a step in seconds, what limits them, and
  // the minutes and seconds each step adds (an empty list: DTSTART's).
  long long unit = 0;
  std::vector<int> hours, minutes, seconds;
  std::vector<int> addedMinutes, addedSeconds;
  Civil first;  // DTSTART's date
};

// Sorts v[from..] and keeps one of each value.
template <typename T, typename Less = std::less<>>
void sortUnique(std::vector<T>& v, std::size_t from = 0, Less less = {}) {
  const auto begin = v.begin() + static_cast<std::ptrdiff_t>(from);
  std::sort(begin, v.end(), less);
  v.erase(std::unique(begin, v.end()), v.end());
}

template <typename T>
bool contains(const std::vector<T>& v, T x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

bool subDaily(const icalrecurrencetype& rule) {
  return rule.freq == ICAL_HOURLY_RECURRENCE || rule.freq == ICAL_MINUTELY_RECURRENCE ||
         rule.freq == ICAL_SECONDLY_RECURRENCE;
}

std::optional<Plan> planOf(const icalrecurrencetype& rule, const icaltimetype& start) {
  if (rule.rscale != nullptr || rule.interval < 1 || rule.count < 0) return std::nullopt;
  if (!listOf(rule.by_year_day).empty() || !listOf(rule.by_set_pos).empty()) return std::nullopt;
  Plan plan{};
  plan.freq = rule.freq;
  plan.interval = rule.interval;
  plan.count = rule.count;
  const bool timed = subDaily(rule);
  if (!icaltime_is_null_time(rule.until)) {
    plan.until = rule.until;
    if (timed && rule.until.is_date && !start.is_date) {
      // A date for a timed series: through the end of that day.
      plan.until->is_date = 0;
      plan.until->hour = 23;
      plan.until->minute = 59;
      plan.until->second = 59;
    } else if ((rule.until.is_date != 0) != (start.is_date != 0)) {
      return std::nullopt;
    }
  }
  plan.weekStart = rule.week_start == ICAL_NO_WEEKDAY ? 1 : static_cast<int>(rule.week_start) - 1;
  if (plan.weekStart < 0 || plan.weekStart > 6) return std::nullopt;
  plan.first = {start.year, start.month, start.day};

  const std::vector<short> hours = listOf(rule.by_hour);
  const std::vector<short> minutes = listOf(rule.by_minute);
  const std::vector<short> seconds = listOf(rule.by_second);
  if (!timed && (!hours.empty() || !minutes.empty() || !seconds.empty())) return std::nullopt;
  // A sub-daily rule is limited by the hours, minutes and seconds no finer
  // than its step, and the finer ones add occurrences within each step.
  const bool hourly = rule.freq == ICAL_HOURLY_RECURRENCE;
  const bool secondly = rule.freq == ICAL_SECONDLY_RECURRENCE;
  for (const auto& [values, limit, list] :
       {std::tuple{&hours, 23, &plan.hours},
        std::tuple{&minutes, 59, hourly ? &plan.addedMinutes : &plan.minutes},
        std::tuple{&seconds, 59, secondly ? &plan.seconds : &plan.addedSeconds}}) {
    for (const short v : *values) {
      if (v < 0 || v > limit) return std::nullopt;
      list->push_back(v);
    }
    // A value named twice is one time of the day, counted once.
    sortUnique(*list);
  }
  const std::vector<short> days = listOf(rule.by_day);
  const std::vector<short> monthDays = listOf(rule.by_month_day);
  const std::vector<short> months = listOf(rule.by_month);
  for (const short d : days) {
    const int weekday = static_cast<int>(icalrecurrencetype_day_day_of_week(d)) - 1;
    const int position = icalrecurrencetype_day_position(d);
    if (weekday < 0 || weekday > 6 || position < -5 || position > 5) return std::nullopt;
    plan.positioned.emplace_back(position, weekday);
  }
  for (const short d : monthDays) {
    if (d == 0 || d < -31 || d > 31) return std::nullopt;
    plan.monthDays.push_back(d);
  }
  for (const short m : months) {
    if (icalrecurrencetype_month_is_leap(m) != 0) return std::nullopt;
    const int month = icalrecurrencetype_month_month(m);
    if (month < 1 || month > 12) return std::nullopt;
    plan.months.push_back(month);
  }
  sortUnique(plan.months);
  for (const short w : listOf(rule.by_week_no)) {
    if (w == 0 || w < -53 || w > 53) return std::nullopt;
    plan.weekNumbers.push_back(w);
  }
  // The library counts a day named twice (MO and 1MO, 1 and -31, a month
  // repeated) twice towards COUNT; a series without COUNT loses the repeat
  // when its occurrences are merged.
  if (plan.count != 0 && !timed) {
    std::vector<int> weekdays, dayNumbers;
    for (const auto& [position, weekday] : plan.positioned) weekdays.push_back(weekday);
    for (const int d : plan.monthDays) dayNumbers.push_back(d < 0 ? -d : d);
    for (std::vector<int>* list : {&weekdays, &dayNumbers}) {
      std::sort(list->begin(), list->end());
      if (std::adjacent_find(list->begin(), list->end()) != list->end()) return std::nullopt;
    }
    const bool bothSigns =
        std::any_of(plan.monthDays.begin(), plan.monthDays.end(), [](int d) { return d < 0; }) &&
        std::any_of(plan.monthDays.begin(), plan.monthDays.end(), [](int d) { return d > 0; });
    if (bothSigns || plan.months.size() != months.size()) return std::nullopt;
  }

  // WEEKLY and sub-daily rules take weekdays without a position.
  const auto takeWeekdays = [&plan] {
    for (const auto& [position, weekday] : plan.positioned) {
      if (position != 0) return false;
      plan.weekdays.push_back(weekday);
    }
    plan.positioned.clear();
    return true;
  };
  // Week numbers belong to YEARLY rules alone.
  if (!plan.weekNumbers.empty() && rule.freq != ICAL_YEARLY_RECURRENCE) return std::nullopt;
  switch (rule.freq) {
    case ICAL_DAILY_RECURRENCE:
      if (!days.empty() || !monthDays.empty() || !months.empty()) return std::nullopt;
      break;
    case ICAL_WEEKLY_RECURRENCE:
      if (!monthDays.empty() || !months.empty() || !takeWeekdays()) return std::nullopt;
      if (plan.weekdays.empty()) {
        plan.weekdays.push_back(weekdayOf(dayNumber(start.year, start.month, start.day)));
      }
      // In the order they fall in a week that begins on the week start.
      sortUnique(plan.weekdays, 0, [&plan](int a, int b) {
        return floorMod(a - plan.weekStart, 7) < floorMod(b - plan.weekStart, 7);
      });
      break;
    case ICAL_MONTHLY_RECURRENCE:
      if (!months.empty() || (!days.empty() && !monthDays.empty())) return std::nullopt;
      break;
    case ICAL_YEARLY_RECURRENCE:
      if (!plan.weekNumbers.empty()) {
        // Weekdays of numbered weeks; with months, days of the month or
        // positions the rule's meaning is less settled: left to the library.
        if (days.empty() || !months.empty() || !monthDays.empty() || !takeWeekdays()) {
          return std::nullopt;
        }
        break;
      }
      if (months.empty() && (!days.empty() || !monthDays.empty())) return std::nullopt;
      if (!days.empty() && !monthDays.empty()) return std::nullopt;
      if (plan.months.empty()) plan.months.push_back(start.month);
      break;
    case ICAL_HOURLY_RECURRENCE:
    case ICAL_MINUTELY_RECURRENCE:
    case ICAL_SECONDLY_RECURRENCE:
      if (start.is_date || !takeWeekdays()) return std::nullopt;
      plan.unit = rule.freq == ICAL_HOURLY_RECURRENCE     ? 3600
                  : rule.freq == ICAL_MINUTELY_RECURRENCE ? 60
                                                          : 1;
      break;
    default:
      return std::nullopt;
  }
  return plan;
}

// The days of one month the rule falls on, in order.
void monthDays(const Plan& plan, long long year, int month, std::vector<long long>& out) {
  const int length = daysInMonth(year, month);
  const long long firstDay = dayNumber(year, month, 1);
  const std::size_t from = out.size();
  if (!plan.positioned.empty()) {
    const int firstWeekday = weekdayOf(firstDay);
    for (const auto& [position, weekday] : plan.positioned) {
      const int firstMatch = 1 + floorMod(weekday - firstWeekday, 7);
      const int matches = (length - firstMatch) / 7 + 1;
      if (position == 0) {
        for (int i = 0; i < matches; ++i) out.push_back(firstDay + firstMatch - 1 + 7 * i);
      } else {
        const int i = position > 0 ? position - 1 : matches + position;
        if (i >= 0 && i < matches) out.push_back(firstDay + firstMatch - 1 + 7 * i);
      }
    }
  } else if (!plan.monthDays.empty()) {
    for (const int d : plan.monthDays) {
      const int day = d > 0 ? d : length + 1 + d;
      if (day >= 1 && day <= length) out.push_back(firstDay + day - 1);
    }
  } else if (plan.first.day <= length) {
    out.push_back(firstDay + plan.first.day - 1);
  }
  sortUnique(out, from);
}

// The first day of week 1 of `year`, weeks beginning on `weekStart`: the
// week that holds at least four days of the year (RFC 5545, as ISO 8601 for
// weeks that begin on Monday).
long long firstWeekBegins(long long year, int weekStart) {
  const long long january1 = dayNumber(year, 1, 1);
  const int into = floorMod(weekdayOf(january1) - weekStart, 7);
  return into <= 3 ? january1 - into : january1 - into + 7;
}

// The days of `year` that fall on the rule's weekdays in its numbered weeks.
// Week 1 can begin in the year before and the last week end in the year
// after: a day belongs to the year it falls in and is counted by the week it
// falls in, whichever year that week belongs to, and a negative number counts
// from the last week of that week's year (52 or 53 weeks).
void weekNumberDays(const Plan& plan, long long year, std::vector<long long>& out) {
  const long long first = dayNumber(year, 1, 1);
  const long long last = dayNumber(year, 12, 31);
  for (long long weekYear = year - 1; weekYear <= year + 1; ++weekYear) {
    const long long begins = firstWeekBegins(weekYear, plan.weekStart);
    const long long weeks = (firstWeekBegins(weekYear + 1, plan.weekStart) - begins) / 7;
    for (const int number : plan.weekNumbers) {
      const long long week = number > 0 ? number : weeks + 1 + number;
      if (week < 1 || week > weeks) continue;
      for (const int weekday : plan.weekdays) {
        const long long day = begins + 7 * (week - 1) + floorMod(weekday - plan.weekStart, 7);
        if (day >= first && day <= last) out.push_back(day);
      }
    }
  }
  sortUnique(out);
}

// The days of period `k` of the rule (counted from the period of DTSTART),
// in order, and the first day of that period.
long long periodDays(const Plan& plan, long long firstDay, long long k,
                     std::vector<long long>& out) {
  out.clear();
  switch (plan.freq) {
    case ICAL_DAILY_RECURRENCE: {
      const long long day = firstDay + k * plan.interval;
      out.push_back(day);
      return day;
    }
    case ICAL_WEEKLY_RECURRENCE: {
      const long long weekBegins =
          firstDay - floorMod(weekdayOf(firstDay) - plan.weekStart, 7) + 7 * plan.interval * k;
      for (const int weekday : plan.weekdays) {
        out.push_back(weekBegins + floorMod(weekday - plan.weekStart, 7));
      }
      return weekBegins;
    }
    case ICAL_MONTHLY_RECURRENCE: {
      const long long index = plan.first.year * 12 + (plan.first.month - 1) + k * plan.interval;
      const long long year = floorDiv(index, 12);
      const int month = floorMod(index, 12) + 1;
      monthDays(plan, year, month, out);
      return dayNumber(year, month, 1);
    }
    default: {
      const long long year = plan.first.year + k * plan.interval;
      // An INTERVAL can reach past the years civil dates hold: such a period
      // begins after every day the stepper looks at, and none of it is read.
      if (year > 9999) return dayNumber(10000, 1, 1);
      if (!plan.weekNumbers.empty()) {
        weekNumberDays(plan, year, out);
      } else {
        for (const int month : plan.months) monthDays(plan, year, month, out);
      }
      return dayNumber(year, 1, 1);
    }
  }
}

// The period that holds `day`, or the one before.
long long periodBefore(const Plan& plan, long long firstDay, long long day) {
  const Civil c = civilOf(day);
  switch (plan.freq) {
    case ICAL_DAILY_RECURRENCE:
      return floorDiv(day - firstDay, plan.interval);
    case ICAL_WEEKLY_RECURRENCE: {
      const long long weekBegins = firstDay - floorMod(weekdayOf(firstDay) - plan.weekStart, 7);
      return floorDiv(day - weekBegins, 7 * plan.interval);
    }
    case ICAL_MONTHLY_RECURRENCE:
      return floorDiv(c.year * 12 + (c.month - 1) - (plan.first.year * 12 + plan.first.month - 1),
                      plan.interval);
    default:
      return floorDiv(c.year - plan.first.year, plan.interval);
  }
}

double utcSecondsOf(long long day, const icaltimetype& time) {
  const double seconds = time.is_date ? 0 : time.hour * 3600.0 + time.minute * 60.0 + time.second;
  return static_cast<double>(day) * 86400.0 + seconds;
}

icaltimetype withDay(icaltimetype wall, long long day) {
  const Civil c = civilOf(day);
  wall.year = static_cast<int>(c.year);
  wall.month = c.month;
  wall.day = c.day;
  wall.zone = nullptr;
  wall.is_daylight = 0;
  return wall;
}

// `start` moved to the wall-clock time `t` (seconds since 1970, read as UTC).
icaltimetype wallAt(const icaltimetype& start, long long t) {
  icaltimetype wall = withDay(start, floorDiv(t, kDaySeconds));
  const int seconds = floorMod(t, kDaySeconds);
  wall.hour = seconds / 3600;
  wall.minute = seconds / 60 % 60;
  wall.second = seconds % 60;
  return wall;
}

long long ceilDiv(long long a, long long b) { return -floorDiv(-a, b); }

// The instants of wall-clock times in one zone. A zone's offset is looked up
// at both ends of each wall-clock hour; when they agree, the hour has no
// change of offset (no zone changes twice within an hour) and its times are
// read without the zone, which for a rule stepped by the second is most of
// the cost.
class InstantReader {
 public:
  InstantReader(const icaltimetype& start, Zone zone) : start_(start), zone_(zone) {}

  double at(long long t) {
    if (zone_.utc) return static_cast<double>(t);
    const long long hour = floorDiv(t, 3600);
    if (hour != hour_) {
      hour_ = hour;
      const double a = static_cast<double>(hour * 3600) - read(hour * 3600);
      const double b = static_cast<double>(hour * 3600 + 3599) - read(hour * 3600 + 3599);
      steady_ = a == b;
      offset_ = a;
    }
    return steady_ ? static_cast<double>(t) - offset_ : read(t);
  }

 private:
  double read(long long t) const { return instantOf(wallAt(start_, t), zone_); }

  const icaltimetype start_;
  const Zone zone_;
  long long hour_ = LLONG_MIN;
  bool steady_ = false;
  double offset_ = 0;
};

// Days in 400 Gregorian years: weekdays and dates repeat after them.
constexpr long long kCycleDays = 146097;
// The last day a sub-daily rule is stepped to, 9999-12-31: beyond any
// calendar, and a bound on the stepping of a rule whose limits are rarely met.
constexpr long long kLastDay = 2932896;
// How far a zone's offset can take a wall-clock time from the same digits
// read as UTC, a file's own VTIMEZONE included (+995959 is the largest offset
// that can be written).
constexpr double kZoneMargin = 5 * 86400.0;

// The times of a sub-daily rule: a grid of periods (hours, minutes or
// seconds, INTERVAL apart from DTSTART's), the times each period adds, and
// the limits. Stepped day by day: a day whose date the limits rule out is
// passed over at once, and within a day only the hours and minutes the
// limits allow are looked at. Days are counted without being stepped where
// that is possible: in closed form when nothing limits the grid, else by
// their number of occurrences, which depends only on the date and on where
// the grid falls in the day.
class Grid {
 public:
  Grid(const Plan& plan, const icaltimetype& start) : plan_(plan) {
    first_ = dayNumber(start.year, start.month, start.day) * kDaySeconds + start.hour * 3600LL +
             start.minute * 60LL + start.second;
    // The times a period adds, from its beginning.
    const int minuteOfStart = plan.unit == 3600 ? start.minute : 0;
    const int secondOfStart = plan.unit >= 60 ? start.second : 0;
    for (const int m : plan.unit == 3600 && !plan.addedMinutes.empty()
                           ? plan.addedMinutes
                           : std::vector{minuteOfStart}) {
      for (const int s : plan.unit >= 60 && !plan.addedSeconds.empty()
                             ? plan.addedSeconds
                             : std::vector{secondOfStart}) {
        offsets_.push_back(m * 60LL + s);
      }
    }
    offsets_.erase(std::unique(offsets_.begin(), offsets_.end()), offsets_.end());
    const long long startOffset = minuteOfStart * 60LL + secondOfStart;
    base_ = first_ - startOffset;
    step_ = plan.unit * plan.interval;
    // DTSTART is always the first occurrence, whether or not the rule has it.
    firstIsOccurrence_ = timePasses(first_) && dayPasses(floorDiv(first_, kDaySeconds)) &&
                         contains(offsets_, startOffset);
    phases_ = step_ / std::gcd(step_, kDaySeconds);
    free_ = plan.hours.empty() && plan.minutes.empty() && plan.seconds.empty() &&
            plan.weekdays.empty() && plan.months.empty() && plan.monthDays.empty();
    planBlocks();
  }

  long long first() const { return first_; }
  bool firstIsOccurrence() const { return firstIsOccurrence_; }

  // Calls `visit` with the times of `day` at or after DTSTART that pass the
  // limits, in order, until it returns false; false when it did.
  template <typename Visit>
  bool eachIn(long long day, Visit&& visit) const {
    const long long dayStart = day * kDaySeconds;
    if (dayStart + kDaySeconds <= first_ || !dayPasses(day)) return true;
    if (wholeDays_) return eachInRange(dayStart, dayStart + kDaySeconds, true, visit);
    for (const auto& [from, to] : blocks_) {
      if (!eachInRange(dayStart + from, dayStart + to, false, visit)) return false;
    }
    return true;
  }

  // From DTSTART's day, moves `day` over whole days up to `stopDay`, adding
  // their occurrences to `counted` (DTSTART's own included), but not over the
  // day on which `counted` reaches `count`.
  void skip(long long& day, long long stopDay, long long& counted, long long count) {
    const long long firstDay = floorDiv(first_, kDaySeconds);
    long long onFirstDay = 0;
    if (free_) {
      onFirstDay = between(first_, (firstDay + 1) * kDaySeconds);
    } else {
      eachIn(firstDay, [&onFirstDay](long long) { return ++onFirstDay, true; });
    }
    if (counted + onFirstDay >= count || stopDay <= firstDay + 1) return;
    counted += onFirstDay;
    day = firstDay + 1;
    if (free_) return skipFree(day, stopDay, counted, count);
    const long long cycle = kCycleDays / std::gcd(kCycleDays, phases_) * phases_;
    if (stopDay - day > 2 * cycle) {
      // The days of one cycle stepped, and as many more skipped as reach
      // neither `stopDay` nor `count`.
      const long long before = counted;
      const long long target = day + cycle;
      walk(day, target, counted, count);
      if (day < target) return;
      const long long perCycle = counted - before;
      long long cycles = (stopDay - day) / cycle;
      if (perCycle > 0) cycles = std::min(cycles, (count - 1 - counted) / perCycle);
      day += cycles * cycle;
      counted += cycles * perCycle;
    }
    walk(day, stopDay, counted, count);
  }

 private:
  // Splits a day into the stretches the hours and minutes limits allow, or
  // decides to step the whole day's grid, whichever looks at fewer times.
  void planBlocks() {
    const bool byMinute = !plan_.minutes.empty() || !plan_.seconds.empty();
    std::vector<int> hours = plan_.hours, minutes = plan_.minutes;
    if (hours.empty()) {
      for (int h = 0; h < 24; ++h) hours.push_back(h);
    }
    if (minutes.empty()) {
      for (int m = 0; m < 60; ++m) minutes.push_back(m);
    }
    if (plan_.hours.empty() && !byMinute) {
      blocks_.emplace_back(0, static_cast<int>(kDaySeconds));
    } else {
      for (const int h : hours) {
        if (!byMinute) {
          blocks_.emplace_back(h * 3600, h * 3600 + 3600);
          continue;
        }
        for (const int m : minutes) blocks_.emplace_back(h * 3600 + m * 60, h * 3600 + m * 60 + 60);
      }
    }
    bySeconds_ = !plan_.seconds.empty();
    const auto size = static_cast<long long>(offsets_.size());
    long long blockCost = 0;
    for (const auto& [from, to] : blocks_) {
      blockCost += bySeconds_ ? static_cast<long long>(plan_.seconds.size())
                              : ((to - from) / step_ + 1) * size;
    }
    wholeDays_ = (kDaySeconds / step_ + 1) * size <= blockCost;
  }

  bool dayPasses(long long day) const {
    if (!plan_.weekdays.empty() && !contains(plan_.weekdays, weekdayOf(day))) return false;
    if (plan_.months.empty() && plan_.monthDays.empty()) return true;
    const Civil c = civilOf(day);
    if (!plan_.months.empty() && !contains(plan_.months, c.month)) return false;
    if (plan_.monthDays.empty()) return true;
    const int length = daysInMonth(c.year, c.month);
    return contains(plan_.monthDays, c.day) || contains(plan_.monthDays, c.day - length - 1);
  }

  bool timePasses(long long t) const {
    const int second = floorMod(t, kDaySeconds);
    if (!plan_.hours.empty() && !contains(plan_.hours, second / 3600)) return false;
    if (!plan_.minutes.empty() && !contains(plan_.minutes, second / 60 % 60)) return false;
    return plan_.seconds.empty() || contains(plan_.seconds, second % 60);
  }

  // The times in [from, to); periods begin on the hour, minute or second of
  // their frequency, so a stretch that begins on one holds whole periods.
  template <typename Visit>
  bool eachInRange(long long from, long long to, bool checkTime, Visit& visit) const {
    if (to <= first_) return true;
    if (bySeconds_ && !checkTime) {
      for (const int s : plan_.seconds) {
        const long long t = from + s;
        if (t >= first_ && floorMod(t - base_, step_) == 0 && !visit(t)) return false;
      }
      return true;
    }
    for (long long p = base_ + ceilDiv(from - base_, step_) * step_; p < to; p += step_) {
      for (const long long offset : offsets_) {
        const long long t = p + offset;
        if (t < first_ || (checkTime && !timePasses(t))) continue;
        if (!visit(t)) return false;
      }
    }
    return true;
  }

  // Times of a grid without limits in [from, to).
  long long between(long long from, long long to) const {
    long long n = 0;
    for (const long long offset : offsets_) {
      n += ceilDiv(to - base_ - offset, step_) - ceilDiv(from - base_ - offset, step_);
    }
    return n;
  }

  void skipFree(long long& day, long long stopDay, long long& counted, long long count) const {
    const long long from = day * kDaySeconds;
    long long lo = day, hi = stopDay;  // the last day that can be reached
    while (lo < hi) {
      const long long mid = lo + (hi - lo + 1) / 2;
      if (counted + between(from, mid * kDaySeconds) < count) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    counted += between(from, lo * kDaySeconds);
    day = lo;
  }

  // Whole days one at a time, each counted by where the grid falls in it.
  void walk(long long& day, long long stopDay, long long& counted, long long count) {
    for (; day < stopDay; ++day) {
      if (!dayPasses(day)) continue;
      const long long n = onDay(floorMod(day * kDaySeconds - base_, step_), day);
      if (counted + n >= count) return;
      counted += n;
    }
  }

  long long onDay(long long phase, long long day) {
    // Grids with many phases have few times a day: not worth keeping.
    constexpr long long kMaxKept = 1 << 16;
    if (phases_ <= kMaxKept) {
      if (const auto it = perPhase_.find(phase); it != perPhase_.end()) return it->second;
    }
    long long n = 0;
    eachIn(day, [&n](long long) { return ++n, true; });
    if (phases_ <= kMaxKept) perPhase_.emplace(phase, n);
    return n;
  }

  const Plan& plan_;
  long long first_ = 0;  // DTSTART, wall-clock seconds
  long long base_ = 0;   // the beginning of DTSTART's period
  long long step_ = 1;
  std::vector<long long> offsets_;  // in order
  bool firstIsOccurrence_ = false;
  long long phases_ = 1;                     // the places the grid can fall in a day
  bool free_ = false;                        // nothing limits the grid
  std::vector<std::pair<int, int>> blocks_;  // seconds of a day, [from, to)
  bool bySeconds_ = false;                   // blocks are minutes, stepped by BYSECOND
  bool wholeDays_ = false;                   // the day's grid is stepped instead
  std::unordered_map<long long, long long> perPhase_;
};

long long untilSeconds(const Plan& plan) {
  if (!plan.until) return LLONG_MAX;
  return dayNumber(plan.until->year, plan.until->month, plan.until->day) * kDaySeconds +
         plan.until->hour * 3600LL + plan.until->minute * 60LL + plan.until->second;
}

// A sub-daily rule: every time of the grid from DTSTART that passes the
// limits.
void stepGrid(const Plan& plan, const icaltimetype& start, Zone zone, double lower, double end,
              int limit, std::vector<WallInstant>& out) {
  Grid grid(plan, start);
  const double margin = zone.utc ? 0 : kZoneMargin;
  const double wallFrom = lower - margin;
  const double wallTo = end + margin;
  constexpr double kBeyond = (kLastDay + 1) * static_cast<double>(kDaySeconds);
  if (limit <= 0 || !(wallFrom < kBeyond) || !(wallTo >= static_cast<double>(grid.first()))) {
    return;
  }
  const long long lastDay =
      std::min(kLastDay, static_cast<long long>(std::floor(std::min(wallTo, kBeyond) / 86400)));
  const long long until = untilSeconds(plan);
  const long long firstDay = floorDiv(grid.first(), kDaySeconds);
  long long counted = grid.firstIsOccurrence() ? 0 : 1;
  long long day = firstDay;
  if (wallFrom >= static_cast<double>((firstDay + 1) * kDaySeconds)) {
    const long long fromDay = static_cast<long long>(std::floor(wallFrom / 86400));
    if (plan.count == 0) {
      day = fromDay;
    } else {
      grid.skip(day, fromDay, counted, plan.count);
    }
  }
  InstantReader reader(start, zone);
  int appended = 0;
  const auto visit = [&](long long t) {
    if (t > until || static_cast<double>(t) > wallTo) return false;
    if (plan.count != 0 && ++counted > plan.count) return false;
    if (static_cast<double>(t) < wallFrom) return true;
    const double instant = reader.at(t);
    if (instant < lower || instant >= end) return true;
    out.push_back({instant, wallAt(start, t)});
    return ++appended < limit;
  };
  for (; day <= lastDay && day * kDaySeconds <= until; ++day) {
    if (!grid.eachIn(day, visit)) return;
  }
}

// The wall-clock time of the last occurrence of a sub-daily rule with COUNT.
icaltimetype lastOfGrid(const Plan& plan, const icaltimetype& start) {
  Grid grid(plan, start);
  long long counted = grid.firstIsOccurrence() ? 0 : 1;
  if (plan.count <= counted) return start;
  long long day = floorDiv(grid.first(), kDaySeconds);
  grid.skip(day, kLastDay + 1, counted, plan.count);
  std::optional<long long> last;
  for (; day <= kLastDay && !last; ++day) {
    grid.eachIn(day, [&](long long t) {
      if (++counted == plan.count) last = t;
      return !last;
    });
  }
  return wallAt(start, last ? *last : (kLastDay + 1) * kDaySeconds - 1);
}

// ---- everyday rules -------------------------------------------------------

// The number of days of period `k` on or after DTSTART.
long long daysFrom(const Plan& plan, long long firstDay, long long k,
                   std::vector<long long>& days) {
  periodDays(plan, firstDay, k, days);
  return std::count_if(days.begin(), days.end(), [firstDay](long long d) { return d >= firstDay; });
}

// The occurrences of periods [0, k): in closed form where every period has as
// many, else period by period (months or years), stopping once COUNT is
// reached.
long long countBefore(const Plan& plan, long long firstDay, long long k,
                      std::vector<long long>& days) {
  if (k <= 0) return 0;
  switch (plan.freq) {
    case ICAL_DAILY_RECURRENCE:
      return k;
    case ICAL_WEEKLY_RECURRENCE:
      return daysFrom(plan, firstDay, 0, days) +
             (k - 1) * static_cast<long long>(plan.weekdays.size());
    default: {
      long long n = 0;
      for (long long j = 0; j < k && n < plan.count; ++j) n += daysFrom(plan, firstDay, j, days);
      return n;
    }
  }
}

// The day of occurrence `n` (from 1) of an everyday rule, when before
// `lastDay`.
std::optional<long long> nthDay(const Plan& plan, long long firstDay, long long n,
                                long long lastDay) {
  std::vector<long long> days;
  long long counted = 0;
  long long k = 0;
  if (plan.freq == ICAL_DAILY_RECURRENCE) {
    k = n - 1;
    counted = n - 1;
  } else if (plan.freq == ICAL_WEEKLY_RECURRENCE) {
    const long long onFirst = daysFrom(plan, firstDay, 0, days);
    if (n > onFirst) {
      const auto perWeek = static_cast<long long>(plan.weekdays.size());
      k = 1 + (n - onFirst - 1) / perWeek;
      counted = countBefore(plan, firstDay, k, days);
    }
  }
  for (;; ++k) {
    if (periodDays(plan, firstDay, k, days) > lastDay) return std::nullopt;
    for (const long long day : days) {
      if (day >= firstDay && ++counted == n) {
        if (day > lastDay) return std::nullopt;
        return day;
      }
    }
  }
}

bool validDate(const icaltimetype& t) {
  return t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= daysInMonth(t.year, t.month);
}

// Far years are left to the library, whatever it makes of them.
constexpr int kFirstYear = 1800;
constexpr int kLastYear = 2399;
constexpr double kLastInstant = 13569465600.0;  // 2400-01-01T00:00:00Z

// The plan of an everyday rule the stepper takes, with DTSTART's day.
std::optional<std::pair<Plan, long long>> everydayPlan(const icalrecurrencetype& rule,
                                                       const icaltimetype& start) {
  if (start.year < kFirstYear || start.year > kLastYear) return std::nullopt;
  // The library reads some dates that do not exist, such as a 14th month.
  if (!validDate(start)) return std::nullopt;
  std::optional<Plan> plan = planOf(rule, start);
  if (!plan) return std::nullopt;
  const long long firstDay = dayNumber(start.year, start.month, start.day);
  std::vector<long long> days;
  periodDays(*plan, firstDay, 0, days);
  // A DTSTART off the rule's pattern is an occurrence of its own; how it then
  // counts is left to the library.
  if (std::find(days.begin(), days.end(), firstDay) == days.end()) return std::nullopt;
  return std::pair{std::move(*plan), firstDay};
}

}  // namespace

bool stepRule(const icalrecurrencetype& rule, const icaltimetype& start, Zone zone, double lower,
              double end, int limit, std::vector<WallInstant>& out) {
  if (subDaily(rule)) {
    if (start.year < 1 || start.year > 9999 || !validDate(start)) return true;
    const std::optional<Plan> plan = planOf(rule, start);
    if (plan) stepGrid(*plan, start, zone, lower, end, limit, out);
    return true;
  }
  const double wallTo = end + (zone.utc ? 0 : kZoneMargin);
  if (!(wallTo < kLastInstant)) return false;
  const auto planned = everydayPlan(rule, start);
  if (!planned) return false;
  const auto& [plan, firstDay] = *planned;
  std::vector<long long> days;
  long long k = 0;
  long long counted = 0;
  if (std::isfinite(lower) && lower > utcSecondsOf(firstDay, start)) {
    // Zone offsets can reach a few days: begin well before `lower`.
    const long long lowerDay = static_cast<long long>(std::floor(lower / 86400.0)) - 5;
    k = std::max(0LL, periodBefore(plan, firstDay, lowerDay) - 1);
    if (plan.count != 0) {
      counted = countBefore(plan, firstDay, k, days);
      if (counted >= plan.count) return true;
    }
  }
  const long long untilDay =
      plan.until ? dayNumber(plan.until->year, plan.until->month, plan.until->day) : 0;
  const int startSeconds = start.is_date ? 0 : start.hour * 3600 + start.minute * 60 + start.second;
  const int untilSeconds =
      plan.until && !plan.until->is_date
          ? plan.until->hour * 3600 + plan.until->minute * 60 + plan.until->second
          : 0;
  int appended = 0;
  if (limit <= 0) return true;
  for (;; ++k) {
    const long long periodBegins = periodDays(plan, firstDay, k, days);
    if (utcSecondsOf(periodBegins, start) - 86400.0 > wallTo) return true;
    for (const long long day : days) {
      if (day < firstDay) continue;
      if (plan.until && (day > untilDay || (day == untilDay && startSeconds > untilSeconds))) {
        return true;
      }
      if (utcSecondsOf(day, start) > wallTo) return true;
      if (plan.count != 0 && ++counted > plan.count) return true;
      const icaltimetype wall = withDay(start, day);
      const double instant = instantOf(wall, zone);
      if (instant < lower || instant >= end) continue;
      out.push_back({instant, wall});
      if (++appended >= limit) return true;
    }
  }
}

std::optional<icaltimetype> lastOccurrence(const icalrecurrencetype& rule,
                                           const icaltimetype& start) {
  if (rule.count <= 0) return std::nullopt;
  if (subDaily(rule)) {
    if (start.year < 1 || start.year > 9999 || !validDate(start)) return start;
    const std::optional<Plan> plan = planOf(rule, start);
    return plan ? lastOfGrid(*plan, start) : start;
  }
  const auto planned = everydayPlan(rule, start);
  if (!planned) return std::nullopt;
  const auto& [plan, firstDay] = *planned;
  const auto day = nthDay(plan, firstDay, plan.count, dayNumber(kLastYear, 12, 31));
  if (!day) return std::nullopt;
  return withDay(start, *day);
}

}  // namespace calendar
