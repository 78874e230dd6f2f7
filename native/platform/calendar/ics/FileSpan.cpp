#include "calendar/ics/FileSpan.h"

#include <libical/ical.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "calendar/StoreText.h"
#include "calendar/ics/ContentLines.h"
#include "calendar/ics/RuleStepper.h"
#include "calendar/ics/ZoneCache.h"

namespace calendar {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kHour = 3600;
constexpr double kDay = 86400;
// The farthest a wall-clock time is read from the same digits taken as UTC
// when the zone is the process's (a POSIX TZ reaches 24:59:59 plus its
// daylight saving) or the system's; a file's own VTIMEZONE may go further.
constexpr double kLocalOffset = 26 * kHour;
// What an offset written as +HHMMSS can reach at most.
constexpr double kLargestOffset = 100 * kHour;
// Occurrences of a counted rule stepped through the library to find its last
// one, for a rule the stepper does not count; beyond this the series is taken
// as endless.
constexpr int kMaxCountSteps = 20000;

// A wall-clock time's digits read as UTC; always a finite number.
double secondsOf(icaltimetype wall) { return instantOf(wall, Zone{nullptr, true}); }

bool inRange(const icaltimetype& t) {
  return t.month >= 1 && t.month <= 12 && t.day >= 1 &&
         t.day <= icaltime_days_in_month(t.month, t.year) && t.hour >= 0 && t.hour <= 23 &&
         t.minute >= 0 && t.minute <= 59 && t.second >= 0 && t.second <= 60;
}

// The wall-clock time of a DATE or DATE-TIME value, its digits read as UTC;
// nothing when it cannot be read or placed on the time line.
std::optional<icaltimetype> wallOfValue(std::string_view value) {
  const std::string text(trimAscii(value));
  icaltimetype t = icaltime_from_string(text.c_str());
  if (icaltime_is_null_time(t) || !icaltime_is_valid_time(t)) return std::nullopt;
  t.zone = nullptr;
  t.is_daylight = 0;
  return t;
}

// An offset such as +0130 or -053000, in seconds; nothing when unreadable.
std::optional<double> offsetOf(std::string_view value) {
  const std::string_view v = trimAscii(value);
  if (v.size() != 5 && v.size() != 7) return std::nullopt;
  if (v[0] != '+' && v[0] != '-') return std::nullopt;
  double seconds = 0;
  const double units[] = {36000, 3600, 600, 60, 10, 1};
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') return std::nullopt;
    seconds += (v[i] - '0') * units[i - 1];
  }
  return seconds;
}

// The span of the events of a scanned file, each read in wall-clock seconds
// and widened by the largest offset from UTC its times can be read in.
class SpanReader {
 public:
  FileSpan read(const RawFile& raw) {
    for (const std::string_view value : raw.offsets) {
      const auto offset = offsetOf(value);
      offset_ = std::max(offset_, offset ? std::abs(*offset) + 2 * kHour : kLargestOffset);
    }
    // The times of an event follow one another unless events nest.
    const auto byEvent = [](const RawTime& a, const RawTime& b) { return a.event < b.event; };
    std::vector<RawTime> sorted;
    std::span<const RawTime> times = raw.times;
    if (!std::is_sorted(times.begin(), times.end(), byEvent)) {
      sorted.assign(times.begin(), times.end());
      std::stable_sort(sorted.begin(), sorted.end(), byEvent);
      times = sorted;
    }
    for (std::size_t i = 0; i < times.size();) {
      std::size_t j = i + 1;
      while (j < times.size() && times[j].event == times[i].event) ++j;
      event(times.subspan(i, j - i));
      if (unbounded_) return FileSpan{-kInfinity, kInfinity};
      i = j;
    }
    FileSpan span;
    for (const auto& [lo, hi] : found_) {
      span.lo = std::min(span.lo, lo - offset_);
      span.hi = std::max(span.hi, hi + 3 * offset_);
    }
    return span;
  }

 private:
  // One event's times, in file order.
  void event(std::span<const RawTime> times) {
    const RawTime* first = nullptr;
    for (const RawTime& t : times) {
      if (t.kind != RawTime::start) continue;
      if (first != nullptr) return widen();  // two starts
      first = &t;
    }
    if (first == nullptr) return;  // cannot be placed in time
    const auto start = wallOfValue(first->value);
    if (!start) return widen();
    const double s = secondsOf(*start);
    double lo = s, hi = s;
    double length = start->is_date ? kDay : 0;
    for (const RawTime& t : times) {
      if (!bound(t, *start, s, lo, hi, length)) return widen();
    }
    found_.emplace_back(lo, hi + length + kDay);
  }

  // Widens the starts [lo, hi] and the `length` of the occurrences of an
  // event starting at `start` (`s` in seconds) by one of its times; false
  // when the value cannot be read.
  bool bound(const RawTime& t, const icaltimetype& start, double s, double& lo, double& hi,
             double& length) {
    switch (t.kind) {
      case RawTime::start:
        return true;
      case RawTime::end: {
        const auto e = wallOfValue(t.value);
        if (!e) return false;
        length = std::max(length, secondsOf(*e) - s);
        return true;
      }
      case RawTime::duration: {
        const std::string text(trimAscii(t.value));
        const icaldurationtype d = icaldurationtype_from_string(text.c_str());
        if (icaldurationtype_is_bad_duration(d)) return false;
        if (!d.is_neg) {
          length = std::max(length, (d.weeks * 7.0 + d.days) * kDay + d.hours * kHour +
                                        d.minutes * 60.0 + d.seconds);
        }
        return true;
      }
      case RawTime::rdate:
        for (std::string_view rest = t.value;;) {
          const std::size_t comma = rest.find(',');
          std::string_view item = rest.substr(0, comma);
          item = item.substr(0, item.find('/'));  // a period's start
          const auto when = wallOfValue(item);
          if (!when) return false;
          lo = std::min(lo, secondsOf(*when));
          hi = std::max(hi, secondsOf(*when));
          if (comma == std::string_view::npos) return true;
          rest.remove_prefix(comma + 1);
        }
      case RawTime::rule:
        return rule(t.value, start, lo, hi);
    }
    return false;
  }

  // Bounds the starts of one RRULE; false when it cannot.
  bool rule(std::string_view text, const icaltimetype& start, double& lo, double& hi) {
    const ParsedRule parsed(std::string(trimAscii(text)).c_str());
    const icalrecurrencetype& r = parsed.rule;
    if (r.freq == ICAL_NO_RECURRENCE) return false;
    if (const auto last = counted(r, start)) {
      hi = std::max(hi, *last);
      return until(r, hi);
    }
    icalrecur_iterator* it = icalrecur_iterator_new(r, start);
    if (it == nullptr) return false;
    bool bounded = false;
    int steps = 0;
    for (icaltimetype t = icalrecur_iterator_next(it); !icaltime_is_null_time(t);
         t = icalrecur_iterator_next(it)) {
      t.zone = nullptr;
      const double seconds = secondsOf(t);
      lo = std::min(lo, seconds);
      if (r.count <= 0) break;  // the first step is all that is needed
      hi = std::max(hi, seconds);
      if (++steps > kMaxCountSteps) break;
    }
    if (r.count > 0 && steps <= kMaxCountSteps) bounded = true;
    icalrecur_iterator_free(it);
    if (!icaltime_is_null_time(r.until)) {
      if (!until(r, hi)) return false;
      bounded = true;
    }
    if (!bounded) hi = kInfinity;
    return true;
  }

  // The last start of a counted rule as the window answer steps it (which
  // counts its occurrences instead of stepping them), all in wall-clock
  // seconds; nothing when the stepper leaves the rule to the library.
  static std::optional<double> counted(icalrecurrencetype r, const icaltimetype& start) {
    if (r.count <= 0) return std::nullopt;
    r.until = icaltime_null_time();  // bounded on its own below
    const auto last = lastOccurrence(r, start);
    if (!last) return std::nullopt;
    return std::max(secondsOf(*last), secondsOf(start));
  }

  // Widens `hi` to the rule's UNTIL, when it has one; false when that cannot
  // be read.
  static bool until(const icalrecurrencetype& r, double& hi) {
    if (icaltime_is_null_time(r.until)) return true;
    // The library compares UNTIL field by field: one with a field out of
    // range (a 93rd month) bounds nothing that can be computed here.
    if (!inRange(r.until)) return false;
    icaltimetype until = r.until;
    until.zone = nullptr;
    hi = std::max(hi, secondsOf(until) + kDay);
    return true;
  }

  void widen() { unbounded_ = true; }

  std::vector<std::pair<double, double>> found_;
  double offset_ = kLocalOffset + 2 * kHour;
  bool unbounded_ = false;
};

}  // namespace

FileSpan fileSpan(const RawFile& raw) {
  try {
    return SpanReader().read(raw);
  } catch (...) {
    return FileSpan{-kInfinity, kInfinity};
  }
}

}  // namespace calendar
