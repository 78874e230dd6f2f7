// Stepping the recurrence rules that everyday calendars use, without the
// iCalendar library. The library steps every rule through a general calendar
// engine (ICU), which costs tens of microseconds a series even for a weekly
// meeting; the rules below are plain day arithmetic. Measured (bench/run.sh,
// one week two years into the series): the library takes 27x the stepper's
// time for a weekly meeting on three days, 48-61x for monthly, daily and
// yearly ones, and 950x for a weekly series with COUNT, which it must step
// from its first occurrence.
//
// Handled like the library: DAILY; WEEKLY with BYDAY weekdays and WKST;
// MONTHLY with BYMONTHDAY or BYDAY (with or without a position); YEARLY with
// BYMONTH, alone or with BYMONTHDAY or BYDAY; each with INTERVAL and COUNT or
// UNTIL, and only where DTSTART is itself one of the rule's occurrences.
// Other rules of those frequencies are left to the library, except YEARLY
// with BYWEEKNO and BYDAY weekdays (and nothing else but WKST), whose weeks
// the library numbers wrongly: stepped here as RFC 5545 numbers them (week
// 1 holds at least four days of its year, weeks begin on WKST), each day in
// the year it falls in.
//
// HOURLY, MINUTELY and SECONDLY rules are never left to the library: it
// steps them through every interval since the series began and through every
// interval a limit rules out, which for a rule such as
// FREQ=HOURLY;BYMONTH=2;BYMONTHDAY=30 takes seconds to minutes. They are
// stepped here with BYMONTH, BYMONTHDAY, BYDAY (weekdays), BYHOUR, BYMINUTE
// and BYSECOND as RFC 5545 defines them; one with other parts (BYSETPOS,
// BYYEARDAY, BYWEEKNO, positioned weekdays, RSCALE) or on an all-day series
// has no occurrences besides DTSTART.
#pragma once

#include <libical/ical.h>

#include <optional>
#include <vector>

#include "calendar/ics/Digest.h"
#include "calendar/ics/ZoneCache.h"

namespace calendar {

// A rule read from its text. The library allocates the name of an RSCALE
// calendar and leaves it to the reader; this frees it.
struct ParsedRule {
  explicit ParsedRule(const char* text) : rule(icalrecurrencetype_from_string(text)) {}
  ~ParsedRule() {
    if (rule.rscale != nullptr) icalmemory_free_buffer(rule.rscale);
  }
  ParsedRule(const ParsedRule&) = delete;
  ParsedRule& operator=(const ParsedRule&) = delete;

  icalrecurrencetype rule;
};

// Appends, in order, the occurrences of `rule` for a series that starts at
// the wall-clock time `start` (no zone attached) and is read in `zone`, whose
// instants lie in [lower, end), and stops once `limit` have been appended.
// `rule.until`, when set, is a wall-clock time in the series' zone. However
// far the window lies from DTSTART, the occurrences before it are not stepped
// one by one: a rule without COUNT begins near `lower`, and one with COUNT
// counts what lies before the window in closed form (a rule without limits;
// DAILY; WEEKLY with BYDAY) or by whole days, months or years.
// False, with nothing appended, for a rule left to the library.
bool stepRule(const icalrecurrencetype& rule, const icaltimetype& start, Zone zone, double lower,
              double end, int limit, std::vector<WallInstant>& out);

// The wall-clock time of the last occurrence of a rule with COUNT (its UNTIL
// is not looked at), as stepRule steps it. A sub-daily rule that would run
// past the year 9999 ends there. Nothing for a rule without COUNT, for one
// left to the library and for an everyday rule that ends after the years the
// stepper takes.
std::optional<icaltimetype> lastOccurrence(const icalrecurrencetype& rule,
                                           const icaltimetype& start);

}  // namespace calendar
