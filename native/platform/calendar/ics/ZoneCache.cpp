#include "calendar/ics/ZoneCache.h"

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "calendar/ics/CivilDays.h"
#include "calendar/ics/ContentLines.h"
#include "calendar/ics/RuleStepper.h"

namespace calendar {

namespace {

constexpr std::size_t kMaxDefinitions = 64;
constexpr long long kDay = 86400;

// Days since 1970 of a civil date; a month or day out of range counts on
// into the next ones.
long long daysOf(long long y, long long m, long long d) {
  if (m < 1 || m > 12) {
    y += floorDiv(m - 1, 12);
    m -= floorDiv(m - 1, 12) * 12;
  }
  // Far beyond any calendar, and within what the arithmetic holds.
  y = std::clamp(y, -30000LL, 30000LL);
  return dayNumber(y, static_cast<int>(m), 1) + (d - 1);
}

// Seconds since 1970 of a wall-clock time read as UTC.
long long utcSeconds(const icaltimetype& t) {
  const long long secs = t.is_date ? 0 : t.hour * 3600LL + t.minute * 60LL + t.second;
  return daysOf(t.year, t.month, t.day) * kDay + secs;
}

// The wall-clock time of seconds since 1970 read as UTC.
icaltimetype wallAt(long long seconds) {
  const long long day = floorDiv(seconds, kDay);
  const long long second = seconds - day * kDay;
  const Civil date = civilOf(day);
  icaltimetype t = icaltime_null_time();
  t.year = static_cast<int>(date.year);
  t.month = date.month;
  t.day = date.day;
  t.hour = static_cast<int>(second / 3600);
  t.minute = static_cast<int>(second / 60 % 60);
  t.second = static_cast<int>(second % 60);
  return t;
}

time_t clampToTimeT(double instant) {
  // Far enough for any calendar, small enough for every conversion below.
  constexpr double limit = 253402300799.0;  // 9999-12-31T23:59:59Z
  if (std::isnan(instant)) return 0;
  if (instant > limit) return static_cast<time_t>(limit);
  if (instant < -limit) return static_cast<time_t>(-limit);
  return static_cast<time_t>(instant);
}

// The offset from UTC, in seconds, at `instant` in a zone that is not UTC.
long long offsetAt(const Zone& zone, long long instant) {
  const time_t at = clampToTimeT(static_cast<double>(instant));
  if (zone.tz == nullptr) {
    std::tm tm{};
    return localtime_r(&at, &tm) != nullptr ? tm.tm_gmtoff : 0;
  }
  const bool before = zone.before != nullptr && static_cast<double>(at) < zone.coveredFrom;
  if (const ZoneTable* table = zone.table;
      table != nullptr && !before && at >= table->since && at < table->horizon) {
    const auto next = std::upper_bound(table->at.begin(), table->at.end(), at);
    return next == table->at.begin() ? table->initial : table->offset[next - table->at.begin() - 1];
  }
  icaltimezone* tz = before ? zone.before : zone.tz;
  icaltimetype t = wallAt(at);
  int daylight = 0;
  return icaltimezone_get_utc_offset_of_utc_time(tz, &t, &daylight);
}

// The instant of a wall-clock time `local` (read as UTC). Offsets stay
// within a day and change at most once in two days, so the offsets a day
// either side are the only ones that can apply: when they differ, the one
// before the change wins wherever it fits, which makes a repeated time its
// first occurrence and a skipped one read with the offset before the skip.
long long zonedInstant(long long local, const Zone& zone) {
  const long long before = offsetAt(zone, local - kDay);
  const long long after = offsetAt(zone, local + kDay);
  if (before == after) return local - before;
  if (offsetAt(zone, local - before) == before) return local - before;
  if (offsetAt(zone, local - after) == after) return local - after;
  return local - before;
}

// Real zones change their offset at most a few times a year (twice, where
// there is summer time), by yearly rules. The library expands a definition
// into every change from its first observance on, so a rule that changes
// the offset every hour or minute would cost seconds to hours and gigabytes
// on every lookup: a definition whose rules make more changes than this in
// any one year is not expanded. Changes listed one by one (RDATE) cost no
// more than their text and are not counted.
constexpr double kMaxChangesPerYear = 12;

int countOf(const short* values, int size) {
  int n = 0;
  while (n < size && values[n] != ICAL_RECURRENCE_ARRAY_MAX) ++n;
  return n;
}

// How many changes a yearly rule makes in one year at most, read from how
// each BY part expands or limits it (RFC 5545 3.3.10).
double changesPerYear(const icalrecurrencetype& rule) {
  const int months = countOf(rule.by_month, ICAL_BY_MONTH_SIZE);
  const int yearDays = countOf(rule.by_year_day, ICAL_BY_YEARDAY_SIZE);
  const int weeks = countOf(rule.by_week_no, ICAL_BY_WEEKNO_SIZE);
  const int monthDays = countOf(rule.by_month_day, ICAL_BY_MONTHDAY_SIZE);
  const int weekDays = countOf(rule.by_day, ICAL_BY_DAY_SIZE);
  double days = months > 0 ? months : 1;
  if (yearDays > 0) {
    days = yearDays;
  } else if (weeks > 0) {
    days = weeks * std::max(weekDays, 1);
  } else if (monthDays > 0) {
    days = (months > 0 ? months : 12) * monthDays;
  } else if (weekDays > 0) {
    // An ordinal weekday (2SU) is one day of the month or year; a plain
    // one, each of its up to five in a month or 53 in a year.
    double perPeriod = 0;
    for (int i = 0; i < weekDays; ++i) {
      const bool ordinal = icalrecurrencetype_day_position(rule.by_day[i]) != 0;
      perPeriod += ordinal ? 1 : months > 0 ? 5 : 53;
    }
    days = perPeriod * (months > 0 ? months : 1);
  }
  double changes = std::min(days, 366.0) * std::max(countOf(rule.by_hour, ICAL_BY_HOUR_SIZE), 1) *
                   std::max(countOf(rule.by_minute, ICAL_BY_MINUTE_SIZE), 1) *
                   std::max(countOf(rule.by_second, ICAL_BY_SECOND_SIZE), 1);
  if (const int positions = countOf(rule.by_set_pos, ICAL_BY_SETPOS_SIZE); positions > 0) {
    changes = std::min(changes, static_cast<double>(positions));
  }
  if (rule.count > 0) changes = std::min(changes, static_cast<double>(rule.count));
  return changes / std::max(rule.interval, static_cast<short>(1));
}

bool isObservance(icalcomponent* c) {
  const icalcomponent_kind kind = icalcomponent_isa(c);
  return (kind == ICAL_XSTANDARD_COMPONENT || kind == ICAL_XDAYLIGHT_COMPONENT) &&
         icalcomponent_get_first_property(c, ICAL_DTSTART_PROPERTY) != nullptr &&
         icalcomponent_get_first_property(c, ICAL_TZOFFSETTO_PROPERTY) != nullptr;
}

// Whether the definition's rules stay within kMaxChangesPerYear in every
// year: each rule counts from its observance's first year to its UNTIL.
// Rules of any other frequency than yearly change the offset too often.
bool withinChangeBound(icalcomponent* vtimezone) {
  std::vector<std::pair<int, double>> steps;  // year, change of the yearly count from then on
  for (icalcomponent* c = icalcomponent_get_first_component(vtimezone, ICAL_ANY_COMPONENT);
       c != nullptr; c = icalcomponent_get_next_component(vtimezone, ICAL_ANY_COMPONENT)) {
    if (!isObservance(c)) continue;
    const int first =
        icalproperty_get_dtstart(icalcomponent_get_first_property(c, ICAL_DTSTART_PROPERTY)).year;
    for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_RRULE_PROPERTY); p != nullptr;
         p = icalcomponent_get_next_property(c, ICAL_RRULE_PROPERTY)) {
      const icalrecurrencetype rule = icalproperty_get_rrule(p);
      if (rule.freq != ICAL_YEARLY_RECURRENCE || rule.interval > 1000) return false;
      const double changes = changesPerYear(rule);
      if (changes > kMaxChangesPerYear) return false;
      steps.emplace_back(first, changes);
      if (!icaltime_is_null_time(rule.until)) steps.emplace_back(rule.until.year + 1, -changes);
    }
  }
  // Ends sort before starts of the same year.
  std::sort(steps.begin(), steps.end());
  double changes = 0;
  for (const auto& [year, step] : steps) {
    changes += step;
    if (changes > kMaxChangesPerYear) return false;
  }
  return true;
}

// The observance that takes effect first: the earliest onset, each
// DTSTART read in the offset it changes from (the offset it changes to,
// when the definition names none).
struct FirstObservance {
  double onset;
  int offset;  // the offset it changes to
};
std::optional<FirstObservance> firstObservance(icalcomponent* vtimezone) {
  std::optional<FirstObservance> first;
  for (icalcomponent* c = icalcomponent_get_first_component(vtimezone, ICAL_ANY_COMPONENT);
       c != nullptr; c = icalcomponent_get_next_component(vtimezone, ICAL_ANY_COMPONENT)) {
    if (!isObservance(c)) continue;
    const icaltimetype t =
        icalproperty_get_dtstart(icalcomponent_get_first_property(c, ICAL_DTSTART_PROPERTY));
    if (icaltime_is_null_time(t)) continue;
    const int to =
        icalproperty_get_tzoffsetto(icalcomponent_get_first_property(c, ICAL_TZOFFSETTO_PROPERTY));
    icalproperty* from = icalcomponent_get_first_property(c, ICAL_TZOFFSETFROM_PROPERTY);
    const int before = from != nullptr ? icalproperty_get_tzoffsetfrom(from) : to;
    const double onset = static_cast<double>(utcSeconds(t) - before);
    if (!first || onset < first->onset) first = FirstObservance{onset, to};
  }
  return first;
}

// A zone that keeps one offset for all time.
icaltimezone* fixedZone(const std::string& tzid, int offset) {
  icalcomponent* definition = icalcomponent_new(ICAL_VTIMEZONE_COMPONENT);
  icalcomponent_add_property(definition, icalproperty_new_tzid(tzid.c_str()));
  icalcomponent* standard = icalcomponent_new(ICAL_XSTANDARD_COMPONENT);
  icalcomponent_add_property(standard,
                             icalproperty_new_dtstart(icaltime_from_string("16010101T000000")));
  icalcomponent_add_property(standard, icalproperty_new_tzoffsetfrom(offset));
  icalcomponent_add_property(standard, icalproperty_new_tzoffsetto(offset));
  icalcomponent_add_component(definition, standard);
  icaltimezone* zone = icaltimezone_new();
  if (zone != nullptr && icaltimezone_set_component(zone, definition) != 0) return zone;
  icalcomponent_free(definition);
  if (zone != nullptr) icaltimezone_free(zone, 1);
  return nullptr;
}

// A zone of one offset by its name as KDE writes it ("UTC+05:30",
// "UTC-08:00", "UTC+03"), which it pairs with an empty definition. Made once
// per offset and kept for the whole process, as the builtin zones are.
icaltimezone* fixedOffsetZone(const std::string& name) {
  const auto digits = [&name](std::size_t at) {
    return at + 2 <= name.size() && std::isdigit(static_cast<unsigned char>(name[at])) &&
           std::isdigit(static_cast<unsigned char>(name[at + 1]));
  };
  if (name.size() < 6 || name.compare(0, 3, "UTC") != 0 || (name[3] != '+' && name[3] != '-') ||
      !digits(4)) {
    return nullptr;
  }
  const auto number = [&name](std::size_t at) {
    return (name[at] - '0') * 10 + name[at + 1] - '0';
  };
  const bool withMinutes = name.size() == 9 && name[6] == ':' && digits(7);
  if (!withMinutes && name.size() != 6) return nullptr;
  const int part = withMinutes ? number(7) : 0;
  int minutes = number(4) * 60 + part;
  if (part >= 60 || minutes > 14 * 60) return nullptr;
  if (name[3] == '-') minutes = -minutes;
  static std::mutex mutex;
  // Never destroyed: the zones stay reachable until the process ends.
  static auto* const made = new std::map<int, icaltimezone*>;
  const std::lock_guard<std::mutex> lock(mutex);
  if (const auto it = made->find(minutes); it != made->end()) return it->second;
  icaltimezone* zone = fixedZone(name, minutes * 60);
  made->emplace(minutes, zone);
  return zone;
}

bool isUtcName(const std::string& name) {
  return name == "UTC" || name == "Etc/UTC" || name == "GMT" || name == "Z";
}

// A zone of the database by its own name, or by that name after a
// registry's prefix: a TZID that begins with a solidus is one registry's
// unique name, and registries put their own path before the zone's name.
icaltimezone* databaseZone(const std::string& name) {
  if (isUtcName(name)) return icaltimezone_get_utc_timezone();
  if (name.find("..") != std::string::npos) return nullptr;
  if (icaltimezone* zone = icaltimezone_get_builtin_timezone(name.c_str())) return zone;
  if (icaltimezone* zone = icaltimezone_get_builtin_timezone_from_tzid(name.c_str())) return zone;
  if (name.empty() || name[0] != '/') return nullptr;
  for (std::size_t slash = 0; slash != std::string::npos; slash = name.find('/', slash + 1)) {
    const char* rest = name.c_str() + slash + 1;
    if (*rest == '\0' || *rest == '/') continue;
    if (icaltimezone* zone = icaltimezone_get_builtin_timezone(rest)) return zone;
  }
  return nullptr;
}

// A zone by its Windows name, through CLDR's mapping (its zone for the
// world as a whole). CLDR names some zones by an older name than the
// database has today, so each of the name's equivalents is tried.
icaltimezone* windowsZone(const std::string& name) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString id;
  icu::TimeZone::getIDForWindowsID(icu::UnicodeString::fromUTF8(name), nullptr, id, status);
  if (U_FAILURE(status) || id.isEmpty()) return nullptr;
  const int32_t equivalents = icu::TimeZone::countEquivalentIDs(id);
  for (int32_t i = -1; i < equivalents; ++i) {
    std::string candidate;
    (i < 0 ? id : icu::TimeZone::getEquivalentID(id, i)).toUTF8String(candidate);
    if (candidate.empty()) continue;
    if (isUtcName(candidate)) return icaltimezone_get_utc_timezone();
    if (icaltimezone* zone = icaltimezone_get_builtin_timezone(candidate.c_str())) return zone;
  }
  return nullptr;
}

// The library's zone of a definition, covering it from `onset` on.
Zone expanded(icalcomponent* vtimezone, double onset) {
  Zone zone;
  icaltimezone* tz = icaltimezone_new();
  icalcomponent* copy = tz != nullptr ? icalcomponent_new_clone(vtimezone) : nullptr;
  if (copy != nullptr && icaltimezone_set_component(tz, copy) != 0) {
    zone.tz = tz;
    zone.coveredFrom = onset;
    return zone;
  }
  if (copy != nullptr) icalcomponent_free(copy);
  if (tz != nullptr) icaltimezone_free(tz, 1);
  return zone;
}

// Outlook starts every observance on 1601-01-01, which its rule (the n-th
// weekday of a month) need not fall on; the stepper takes a rule only from an
// occurrence. For that shape, the first occurrence on or after `start`, at
// its time of day; nothing for any other.
std::optional<icaltimetype> firstOccurrence(const icalrecurrencetype& rule, icaltimetype start) {
  if (rule.freq != ICAL_YEARLY_RECURRENCE || rule.interval > 1 || rule.count > 0 ||
      countOf(rule.by_month, ICAL_BY_MONTH_SIZE) != 1 ||
      countOf(rule.by_day, ICAL_BY_DAY_SIZE) != 1 ||
      countOf(rule.by_month_day, ICAL_BY_MONTHDAY_SIZE) != 0 ||
      countOf(rule.by_year_day, ICAL_BY_YEARDAY_SIZE) != 0 ||
      countOf(rule.by_week_no, ICAL_BY_WEEKNO_SIZE) != 0 ||
      countOf(rule.by_set_pos, ICAL_BY_SETPOS_SIZE) != 0 ||
      countOf(rule.by_hour, ICAL_BY_HOUR_SIZE) != 0 ||
      countOf(rule.by_minute, ICAL_BY_MINUTE_SIZE) != 0 ||
      countOf(rule.by_second, ICAL_BY_SECOND_SIZE) != 0) {
    return std::nullopt;
  }
  const int month = rule.by_month[0];
  const int position = icalrecurrencetype_day_position(rule.by_day[0]);
  // The library's weekdays count from Sunday as 1; CivilDays' from 0.
  const int weekday = static_cast<int>(icalrecurrencetype_day_day_of_week(rule.by_day[0])) - 1;
  if (month < 1 || month > 12 || position == 0 || position > 5 || position < -5 || weekday < 0) {
    return std::nullopt;
  }
  for (long long year = start.year; year <= start.year + 1; ++year) {
    const long long first = dayNumber(year, month, 1);
    const int length = daysInMonth(year, month);
    int day = 0;
    if (position > 0) {
      day = 1 + floorMod(weekday - weekdayOf(first), 7) + 7 * (position - 1);
    } else {
      day = length - floorMod(weekdayOf(first + length - 1) - weekday, 7) - 7 * (-position - 1);
    }
    if (day < 1 || day > length) continue;
    icaltimetype t = start;
    t.year = static_cast<int>(year);
    t.month = month;
    t.day = day;
    if (utcSeconds(t) >= utcSeconds(start)) return t;
  }
  return std::nullopt;
}

// The first year the table leaves to the library: far beyond any meeting,
// near enough that a table stays a few hundred changes long.
constexpr int kTableHorizonYear = 2200;

// The changes a definition makes, stepped from its observances' rules by the
// rule stepper instead of the library's general recurrence engine, which
// costs milliseconds a definition. Nothing for a definition with what the
// stepper does not take (EXDATE, a period or a date among its RDATEs, a rule
// it leaves to the library): the library then reads it whole.
std::unique_ptr<ZoneTable> tableOf(icalcomponent* vtimezone) {
  struct Change {
    long long at;
    int from;
    int to;
  };
  std::vector<Change> changes;
  const long long horizon = daysOf(kTableHorizonYear, 1, 1) * kDay;
  long long since = std::numeric_limits<long long>::min();
  for (icalcomponent* c = icalcomponent_get_first_component(vtimezone, ICAL_ANY_COMPONENT);
       c != nullptr; c = icalcomponent_get_next_component(vtimezone, ICAL_ANY_COMPONENT)) {
    if (!isObservance(c)) continue;
    if (icalcomponent_get_first_property(c, ICAL_EXDATE_PROPERTY) != nullptr) return nullptr;
    icaltimetype start =
        icalproperty_get_dtstart(icalcomponent_get_first_property(c, ICAL_DTSTART_PROPERTY));
    if (icaltime_is_null_time(start) || start.is_date) return nullptr;
    start.zone = nullptr;
    const int to =
        icalproperty_get_tzoffsetto(icalcomponent_get_first_property(c, ICAL_TZOFFSETTO_PROPERTY));
    icalproperty* fromProperty = icalcomponent_get_first_property(c, ICAL_TZOFFSETFROM_PROPERTY);
    const int from = fromProperty != nullptr ? icalproperty_get_tzoffsetfrom(fromProperty) : to;
    // An onset is a wall-clock time in the offset it changes from.
    const auto onset = [&](const icaltimetype& wall) { return utcSeconds(wall) - from; };
    changes.push_back({onset(start), from, to});
    for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_RDATE_PROPERTY); p != nullptr;
         p = icalcomponent_get_next_property(c, ICAL_RDATE_PROPERTY)) {
      const icaldatetimeperiodtype rdate = icalproperty_get_rdate(p);
      if (icaltime_is_null_time(rdate.time) || rdate.time.is_date) return nullptr;
      changes.push_back(
          {icaltime_is_utc(rdate.time) ? utcSeconds(rdate.time) : onset(rdate.time), from, to});
    }
    for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_RRULE_PROPERTY); p != nullptr;
         p = icalcomponent_get_next_property(c, ICAL_RRULE_PROPERTY)) {
      icalrecurrencetype rule = icalproperty_get_rrule(p);
      // UNTIL is a UTC time; the stepper reads it as a wall-clock time of
      // the rule's zone.
      if (!icaltime_is_null_time(rule.until) && icaltime_is_utc(rule.until)) {
        rule.until = wallAt(utcSeconds(rule.until) + from);
      }
      rule.until.zone = nullptr;
      std::vector<WallInstant> onsets;
      Zone wall;
      wall.utc = true;
      const auto step = [&](const icaltimetype& from) {
        return stepRule(rule, from, wall, static_cast<double>(utcSeconds(from)),
                        static_cast<double>(horizon), 100000, onsets);
      };
      if (!step(start)) {
        // The stepper takes rules from 1800 on; a table of changes from
        // 1900 on serves every calendar, and the library answers for the
        // years before.
        icaltimetype from = start;
        if (from.year < 1900) {
          from.year = 1900;
          from.month = from.day = 1;
        }
        const std::optional<icaltimetype> first = firstOccurrence(rule, from);
        if (!first || !step(*first)) return nullptr;
        if (from.year != start.year) since = std::max(since, onset(*first));
      }
      for (const WallInstant& w : onsets) changes.push_back({onset(w.wall), from, to});
    }
  }
  if (changes.empty()) return nullptr;
  std::stable_sort(changes.begin(), changes.end(),
                   [](const Change& a, const Change& b) { return a.at < b.at; });
  auto table = std::make_unique<ZoneTable>();
  table->initial = changes.front().from;
  table->since = since;
  table->horizon = horizon;
  for (const Change& change : changes) {
    if (!table->at.empty() && table->at.back() == change.at) {
      table->offset.back() = change.to;
      continue;
    }
    table->at.push_back(change.at);
    table->offset.push_back(change.to);
  }
  return table;
}

}  // namespace

void dropImpossibleOffsets(icalcomponent* vtimezone) {
  constexpr int kDaySeconds = 86400;
  for (icalcomponent* c = icalcomponent_get_first_component(vtimezone, ICAL_ANY_COMPONENT);
       c != nullptr; c = icalcomponent_get_next_component(vtimezone, ICAL_ANY_COMPONENT)) {
    for (const icalproperty_kind kind : {ICAL_TZOFFSETFROM_PROPERTY, ICAL_TZOFFSETTO_PROPERTY}) {
      icalproperty* p = icalcomponent_get_first_property(c, kind);
      while (p != nullptr) {
        icalproperty* next = icalcomponent_get_next_property(c, kind);
        const int offset = kind == ICAL_TZOFFSETTO_PROPERTY ? icalproperty_get_tzoffsetto(p)
                                                            : icalproperty_get_tzoffsetfrom(p);
        if (offset <= -kDaySeconds || offset >= kDaySeconds) {
          icalcomponent_remove_property(c, p);
          icalproperty_free(p);
        }
        p = next;
      }
    }
  }
}

double instantOf(icaltimetype wall, Zone zone) {
  const long long local = utcSeconds(wall);
  if (zone.utc) return static_cast<double>(local);
  return static_cast<double>(zonedInstant(local, zone));
}

icaltimetype wallOf(double instant, Zone zone, bool isDate) {
  const long long t = clampToTimeT(instant);
  icaltimetype wall = wallAt(zone.utc ? t : t + offsetAt(zone, t));
  if (isDate) {
    wall.is_date = 1;
    wall.hour = wall.minute = wall.second = 0;
  }
  return wall;
}

void ZoneCache::forgetDefinitions() {
  for (auto& [key, zone] : defined_) {
    if (zone.tz != nullptr) icaltimezone_free(zone.tz, 1);
  }
  defined_.clear();
  tables_.clear();
}

ZoneCache::~ZoneCache() { forgetDefinitions(); }

Zone ZoneCache::fromDefinition(const std::string& key, icalcomponent* vtimezone) {
  if (const auto it = defined_.find(key); it != defined_.end()) return it->second;
  const std::string tzid = key.substr(0, key.find('\n'));
  Zone zone;
  // A definition without an observance defines nothing: it stays unusable,
  // and callers read its TZID as if it were absent.
  if (const std::optional<FirstObservance> first = firstObservance(vtimezone)) {
    if (withinChangeBound(vtimezone)) {
      zone = expanded(vtimezone, first->onset);
      if (zone.tz != nullptr) {
        zone.before = databaseZone(tzid);
        if (std::unique_ptr<ZoneTable> table = tableOf(vtimezone)) {
          zone.table = table.get();
          tables_.push_back(std::move(table));
        }
      }
    } else if (fromSystem(tzid) == nullptr) {
      // Beyond the bound, the system's zone of that name is read in its
      // place (by callers, as for an unusable definition), else the offset
      // the definition starts with.
      zone.tz = fixedZone(tzid, first->offset);
    }
  }
  defined_.emplace(key, zone);
  return zone;
}

Zone ZoneCache::fromDefinitionKey(const std::string& key) {
  if (const auto it = defined_.find(key); it != defined_.end()) return it->second;
  const std::size_t newline = key.find('\n');
  icalcomponent* root = newline == std::string::npos
                            ? nullptr
                            : parseComponents(std::string_view(key).substr(newline + 1));
  icalcomponent* vtimezone = root;
  if (root != nullptr && icalcomponent_isa(root) != ICAL_VTIMEZONE_COMPONENT) {
    vtimezone = icalcomponent_get_first_component(root, ICAL_VTIMEZONE_COMPONENT);
  }
  Zone zone;
  if (vtimezone != nullptr) {
    dropImpossibleOffsets(vtimezone);
    zone = fromDefinition(key, vtimezone);
  } else {
    defined_.emplace(key, zone);
  }
  if (root != nullptr) icalcomponent_free(root);
  return zone;
}

icaltimezone* ZoneCache::fromSystem(const std::string& tzid) {
  if (const auto it = system_.find(tzid); it != system_.end()) return it->second;
  icaltimezone* zone = fixedOffsetZone(tzid);
  if (zone == nullptr) zone = databaseZone(tzid);
  if (zone == nullptr) zone = windowsZone(tzid);
  // The builtin zones belong to the library and live for the whole process.
  if (system_.size() >= kMaxDefinitions) system_.clear();
  system_.emplace(tzid, zone);
  return zone;
}

void ZoneCache::limitSize() {
  if (defined_.size() >= kMaxDefinitions) forgetDefinitions();
}

}  // namespace calendar
