// The events of one Thunderbird calendar as iCalendar text. Thunderbird keeps
// its calendars' items in SQLite (calendar-data/local.sqlite for its own
// calendars, cache.sqlite for the offline copies of network ones), one row
// per event and per changed occurrence, with times as microseconds since
// 1970 and the rest in side tables. calendarText() turns the rows of one
// calendar back into a VCALENDAR, so that they go through the store's one
// reader of events like any file's text; readCalendarRows() reads them.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/ics/ZoneCache.h"

namespace calendar::thunderbird {

// The version of Thunderbird's storage these readers know (Thunderbird 115
// and later); a database of another version is passed over.
constexpr int kSchemaVersion = 23;

// The `flags` bits that matter here.
constexpr std::int64_t kAllDay = 8;
constexpr std::int64_t kRecurring = 16;
constexpr std::int64_t kRecurrenceIdAllDay = 512;
// offline_journal of an item deleted while offline, not yet sent: gone.
constexpr std::int64_t kDeletedOffline = 4;

// A time column and its `_tz` companion: microseconds since 1970, and an
// IANA zone id, "UTC", "floating" (the wall clock written as if it were
// UTC) or a whole VTIMEZONE text for a zone Thunderbird does not know.
struct StoredTime {
  std::int64_t micros = 0;
  std::string tz;
  bool operator==(const StoredTime&) const = default;
};

// A row of cal_events.
struct EventRow {
  std::string id;  // the UID
  std::optional<std::string> title;
  std::optional<std::string> status;
  std::int64_t flags = 0;
  std::optional<StoredTime> start;
  std::optional<StoredTime> end;
  std::optional<StoredTime> recurrenceId;  // set for a changed occurrence
  std::optional<std::int64_t> stamp;       // UTC microseconds
  std::optional<std::int64_t> offlineJournal;
};

// What the side tables hold of one item: its own rows when `recurrenceId`
// is unset, else those of its changed occurrence (compared as stored).
struct ItemRef {
  std::string itemId;
  std::optional<StoredTime> recurrenceId;
};

struct LineRow {  // cal_attendees (whole ATTENDEE or ORGANIZER lines)
  ItemRef item;
  std::string text;
};
struct PropertyRow {  // cal_properties
  ItemRef item;
  std::string key;
  std::optional<std::string> value;  // integers as decimal text; NULL: none
};
struct ParameterRow {  // cal_parameters
  ItemRef item;
  std::string property;
  std::string name;
  std::optional<std::string> value;
};

struct CalendarRows {
  std::vector<EventRow> events;
  std::vector<LineRow> attendees;
  std::vector<LineRow> recurrences;  // cal_recurrence: RRULE, RDATE, EXDATE lines
  std::vector<PropertyRow> properties;
  std::vector<ParameterRow> parameters;
};

// A calendar's items are split into parts by time, so that a lookup reads
// (and the index keeps) only the parts that can reach its window, as it does
// for the files of a vdir: "series" holds every recurring item with its
// changed occurrences, a year from kFirstYear to kLastYear every other item
// that starts in it (UTC), and "other" the rest.
constexpr int kFirstYear = 1990;
constexpr int kLastYear = 2060;
std::vector<std::string> partNames();

// The part an item's rows go to.
std::string partOf(const EventRow& own, bool recurring);

// One VCALENDAR (CRLF lines): for every item, ordered by UID, its VEVENT and
// then those of its changed occurrences in the order of their recurrence
// ids, each with its attendees, organizer, recurrence lines and properties
// (with their parameters), and one VTIMEZONE for every zone definition a
// time names. Items deleted offline are left out. A time in a zone `zones`
// does not know is written in UTC: the instant stays right. Only the items
// of `part` when it is given. Never throws but for memory.
std::string calendarText(const CalendarRows& rows, ZoneCache& zones,
                         std::optional<std::string_view> part = std::nullopt);

// calendarText for every part of one calendar, the rows indexed once.
class RowsWriter;
class CalendarWriter {
 public:
  CalendarWriter(CalendarRows rows, ZoneCache& zones);
  CalendarWriter(const CalendarWriter&) = delete;
  CalendarWriter& operator=(const CalendarWriter&) = delete;
  ~CalendarWriter();
  std::string text(std::optional<std::string_view> part = std::nullopt);

 private:
  const CalendarRows rows_;
  std::unique_ptr<RowsWriter> writer_;
};

// The schema version of an open database, 0 when it has none.
int schemaVersion(sqlite3* db);

// The rows of the calendar `calId`, ordered as calendarText() writes them;
// nothing when a query fails.
std::optional<CalendarRows> readCalendarRows(sqlite3* db, const std::string& calId);

}  // namespace calendar::thunderbird
