// The digest of an iCalendar file: what any window needs of its events,
// read once. It depends on the file's bytes, the system's zone database and
// the process's local time zone, nothing else, so the index can keep it for
// as long as the file keeps its version.
#pragma once

#include <libical/ical.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/CalendarStore.h"
#include "calendar/ics/ContentLines.h"
#include "calendar/ics/ZoneCache.h"

namespace calendar {

// How the times of a digest are read: floating (the process's local time),
// UTC, a zone of the system's database by its TZID, or a zone the file
// defines, by its definition's key in the zone cache (TZID, newline, text).
struct ZoneRef {
  enum Kind : std::uint8_t { floating, utc, system, defined };
  Kind kind = floating;
  std::string name;
  bool operator==(const ZoneRef&) const = default;
};

// A point of a series: its instant and its wall-clock time in the series'
// zone, with no zone attached.
struct WallInstant {
  double instant = 0;
  icaltimetype wall = icaltime_null_time();
};

// One event of a file that has a start, with what any window needs of it.
struct DigestEvent {
  std::uint32_t number = 0;  // its place among the file's events, from 1
  WallInstant start;
  std::uint32_t zone = 0;  // in FileDigest::zones
  bool isDate = false;
  // How long each occurrence lasts: whole days in wall-clock time (for
  // dates) plus exact seconds.
  int days = 0;
  double seconds = 0;
  bool isOverride = false;  // it has a RECURRENCE-ID
  std::optional<double> recurrenceId;
  // The RECURRENCE-ID's date as written (yyyymmdd): an override of an
  // all-day series names its occurrence by the day, whatever the zones.
  std::optional<long long> recurrenceDate;
  std::int64_t sequence = 0;        // SEQUENCE: the later revision of an override wins
  std::vector<std::string> rules;   // RRULE values as the library writes them
  std::vector<WallInstant> rdates;  // in file order
  std::vector<double> exInstants;   // sorted, unique
  std::vector<long long> exDays;    // dates excluding a day, as yyyymmdd; sorted, unique
  // The occurrence without its dates, calendar, item identifier and the
  // participants' isCurrentUser, which the query supplies.
  Event base;
};

// A file read once for every window: answering a window from it gives
// exactly what reading the file for that window gives. It depends on the
// file's bytes, the system's zone database and the process's local time
// zone, nothing else.
struct FileDigest {
  std::optional<std::string> calendarName;  // X-WR-CALNAME
  std::vector<ZoneRef> zones;
  std::vector<DigestEvent> events;  // in file order
};

// The digest of a file's text, which must be valid UTF-8 without NUL bytes
// (see repairText). A file that does not parse has no events. A file whose
// components nest as they should is parsed one component at a time, so that
// memory follows its largest component, not the file.
FileDigest digestFile(std::string_view text, ZoneCache& zones);

// The same from the file's scan, `raw` = scanIcs(text), for a reader that
// has scanned the file already (for its span).
FileDigest digestFile(std::string_view text, const RawFile& raw, ZoneCache& zones);

// The same digest with the file parsed whole, as the library reads it: what
// digestFile does for a file whose components do not nest as they should.
// Tests compare the two.
FileDigest digestFileWhole(std::string_view text, ZoneCache& zones);

// A date as the number yyyymmdd, for comparing days.
inline long long yyyymmdd(const icaltimetype& t) {
  return static_cast<long long>(t.year) * 10000 + t.month * 100 + t.day;
}

}  // namespace calendar
