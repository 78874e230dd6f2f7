/*
 * Checks that fileSpan, computed from scanIcs's scan of a text, bounds every event
 * appendFileEvents reads from it: lo at or before each start, hi at or after each end, and hi
 * infinite only for endless rules. It also fixes the span's two extreme forms: lo greater than hi
 * when there is nothing to place, and both ends infinite when a start or rule cannot be read. The
 * last test asks meets about one UTC day for starts in far zones, rule ends, counts, added dates
 * and broken starts. The first test reruns every case under several process zones set through TZ.
 */
#include "calendar/ics/FileSpan.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <ctime>

#include "calendar/ics/WindowAnswer.h"
#include "testing/StoreFixture.h"

namespace calendar {
namespace {

// Every test goes through scanIcs, so the spans checked are those computed from a scan of the
// text, not from the events read from it.
FileSpan spanOf(std::string_view text) { return fileSpan(scanIcs(text)); }

struct Case {
  const char* name;
  std::string text;
  bool endless;  // the span must reach +infinity
};

// Several cases hold malformed lines (a folded DTSTART, BEGIN with a semicolon, a BEGIN or END the
// library does not take as one) whose events the reader still returns, so the span must cover
// those too; the UNTIL with month 93 is expected to reach +infinity.
const Case kCases[] = {
    {"timed in a zone",
     ics(std::string(kBerlin) + vevent("UID:a\nDTSTART;TZID=Europe/Berlin:20250303T100000\n"
                                       "DTEND;TZID=Europe/Berlin:20250303T103000\n")),
     false},
    {"all day, no end", ics(vevent("UID:b\nDTSTART;VALUE=DATE:20250330\n")), false},
    {"floating with a duration", ics(vevent("DTSTART:20250101T230000\nDURATION:P2DT3H\n")), false},
    {"utc, end before start", ics(vevent("DTSTART:20250101T100000Z\nDTEND:20250101T090000Z\n")),
     false},
    {"counted weekly rule",
     ics(vevent("DTSTART:20250106T090000Z\nDTEND:20250106T100000Z\n"
                "RRULE:FREQ=WEEKLY;COUNT=30;BYDAY=MO,FR\n")),
     false},
    {"rule until a date",
     ics(vevent("DTSTART;VALUE=DATE:20250101\nRRULE:FREQ=MONTHLY;UNTIL=20260101\n")), false},
    {"endless daily rule", ics(vevent("DTSTART:20250101T080000\nRRULE:FREQ=DAILY\n")), true},
    {"dates added before the start",
     ics(vevent("DTSTART:20250601T080000Z\nRDATE:20240101T080000Z,20270101T080000Z\n"
                "RDATE;VALUE=PERIOD:20230101T000000Z/PT1H\n")),
     false},
    {"override moved far away",
     ics(vevent("UID:s\nDTSTART:20250106T090000Z\nRRULE:FREQ=WEEKLY;COUNT=4\n") +
         vevent("UID:s\nRECURRENCE-ID:20250113T090000Z\nDTSTART:20300113T090000Z\n")),
     false},
    {"zone far from UTC",
     ics(std::string(kFar) + vevent("DTSTART;TZID=Far:20250101T000000\nDURATION:PT1H\n")), false},
    {"until a month that does not exist",
     ics(vevent("DTSTART:20250105T090000Z\nRRULE:FREQ=MONTHLY;UNTIL=20269368\n")), true},
    {"no end tag", ics("BEGIN:VEVENT\nDTSTART:20250101T000000Z\n"), false},
    {"folded start", ics("BEGIN:VEVENT\nDTST\n ART:20250101T100000Z\nSUMMARY:x\nEND:VEVENT\n"),
     false},
    {"an event begun without a value",
     ics("BEGIN;VEVENT\nDTSTART:20250101T100000Z\nSUMMARY:x\nEND:VEVENT\n"), false},
    // Lines the library reads as no BEGIN or END: the event stays open, and
    // its start after them is its own.
    {"a BEGIN with nothing after it",
     ics("BEGIN:VEVENT\nBEGIN\nDTSTART:20250101T100000Z\nEND:VEVENT\n"), false},
    {"a rule with no colon", ics(vevent("DTSTART:20250101T100000Z\nRRULE;FREQ=MONTHLY;COUNT=30\n")),
     false},
    {"an END after white space",
     ics("BEGIN:VEVENT\n\fEND:VEVENT\nDTSTART:20250101T100000Z\nEND:VEVENT\n"), false},
    {"two million hours from 1900",
     ics(vevent("DTSTART:19000101T000000Z\nDTEND:19000101T000100Z\n"
                "RRULE:FREQ=HOURLY;COUNT=2000000\n")),
     false},
    {"counted minutes on two days a week",
     ics(vevent("DTSTART:20250106T090000\nDURATION:PT1M\n"
                "RRULE:FREQ=MINUTELY;BYHOUR=9,10;BYDAY=MO,TU;COUNT=60000\n")),
     false},
};

// Every occurrence a reader can return over decades must lie in the span, in
// each of a few process zones.
TEST(FileSpan, HoldsEveryOccurrenceTheReaderReturns) {
  const double from = 0, to = 2.2e9;  // 1970 to 2039
  for (const char* tz : {"UTC", "Pacific/Kiritimati", "Pacific/Pago_Pago", "Europe/Berlin"}) {
    // tzset makes the C library reread TZ, so floating times are placed in each zone in turn;
    // Kiritimati is UTC+14 and Pago Pago UTC-11, the extremes the span must allow for.
    setenv("TZ", tz, 1);
    tzset();
    for (const Case& c : kCases) {
      const FileSpan span = spanOf(c.text);
      ZoneCache zones;
      std::vector<Event> events;
      appendFileEvents(c.text, FileContext{}, from, to, zones, events);
      // Only "no end tag" may give no events; every other case must give at least one, so the
      // bounds below are never checked over nothing.
      EXPECT_TRUE(!events.empty() || c.name == std::string("no end tag")) << c.name;
      for (const Event& e : events) {
        EXPECT_LE(span.lo, *e.startDate) << c.name << " in " << tz;
        EXPECT_GE(span.hi, *e.endDate) << c.name << " in " << tz;
      }
      // The two long counted sub-daily cases (two million hours, 60000 minutes) must still get a
      // finite hi.
      EXPECT_EQ(std::isinf(span.hi) && span.hi > 0, c.endless) << c.name;
    }
  }
}

TEST(FileSpan, WhatCannotBePlacedIsEmptyAndWhatCannotBeReadIsEverything) {
  const struct {
    const char* name;
    std::string text;
    bool empty, everything;
  } cases[] = {
      {"no events", ics(kBerlin), true, false},
      {"event without a start", ics(vevent("SUMMARY:x\nDTEND:20250101T000000Z\n")), true, false},
      {"unreadable start", ics(vevent("DTSTART:yesterday\n")), false, true},
      {"two starts", ics(vevent("DTSTART:20250101T000000Z\nDTSTART:20260101T000000Z\n")), false,
       true},
      {"an event inside another, each with its start",
       ics("BEGIN:VEVENT\nDTSTART:20250101T000000Z\n" +
           vevent("DTSTART:20260101T000000Z\nDTEND:20260101T010000Z\n") +
           "DTEND:20250101T010000Z\nEND:VEVENT\n"),
       false, false},
      {"unreadable rule", ics(vevent("DTSTART:20250101T000000Z\nRRULE:FREQ=SOMETIMES\n")), false,
       true},
      {"unreadable offset",
       ics("BEGIN:VTIMEZONE\nTZID:X\nBEGIN:STANDARD\nTZOFFSETTO:+1\nEND:STANDARD\n"
           "END:VTIMEZONE\n" +
           vevent("DTSTART;TZID=X:20250101T000000\n")),
       false, false},
  };
  for (const auto& c : cases) {
    const FileSpan span = spanOf(c.text);
    // An empty span is written as lo greater than hi; "everything" as lo at -infinity and hi at
    // +infinity.
    EXPECT_EQ(span.lo > span.hi, c.empty) << c.name;
    EXPECT_EQ(std::isinf(span.lo) && std::isinf(span.hi) && span.lo < span.hi, c.everything)
        << c.name;
    // An empty span must not meet even the zero-length window at 0.
    EXPECT_FALSE(span.meets(0, 0) && c.empty) << c.name;
  }
}

// Which files a query of one day may pass over unparsed: the span must
// reach across zones of the process as far as UTC+14 and UTC-11.
TEST(FileSpan, TellsFilesThatCannotReachTheWindow) {
  const struct {
    const char* lines;
    bool meets;
  } cases[] = {
      {"DTSTART:20250601T100000Z\n", true},
      {"DTSTART:20240101T100000Z\n", false},
      {"DTSTART;TZID=Pacific/Kiritimati:20250602T120000\n", true},  // 22:00Z the day before
      {"DTSTART;TZID=Pacific/Pago_Pago:20250531T140000\n", true},   // 01:00Z on the day
      {"DTSTART:20240101T100000Z\nRRULE:FREQ=WEEKLY\n", true},
      {"DTSTART:20240101T100000Z\nRRULE:FREQ=WEEKLY;UNTIL=20240301T000000Z\n", false},
      {"DTSTART:20240101T100000Z\nRRULE:FREQ=WEEKLY;UNTIL=20250531T000000Z\n", true},
      {"DTSTART:20240101T100000Z\nRRULE:FREQ=WEEKLY;COUNT=3\n", false},
      {"DTSTART:20240101T100000Z\nRRULE:FREQ=WEEKLY;COUNT=80\n", true},
      // The library allocates the calendar's name: read under LeakSanitizer.
      {"DTSTART:20240101T100000Z\nRRULE:RSCALE=GREGORIAN;FREQ=WEEKLY;COUNT=3\n", false},
      {"DTSTART:20240101T100000Z\nRDATE:20240102T100000Z\n", false},
      {"DTSTART:20240101T100000Z\nRDATE:20250601T100000Z\n", true},
      {"DTSTART;VALUE=DATE:20240101\nDTEND;VALUE=DATE:20260101\n", true},
      {"DTSTART;VALUE=DATE:20240101\nDURATION:P1D\n", false},
      {"DTSTART:soon\n", true},
      {"DTSTART:20240101T100000Z\nDTSTART:20250601T100000Z\n", true},
      {"SUMMARY:no start\n", false},
  };
  for (const auto& c : cases) {
    const FileSpan span = spanOf(ics(vevent(c.lines)));
    // The window is 1748822400 - 1748736000 = 86400 s, one day. Weekly COUNT=3 from 2024-01-01
    // ends on 2024-01-15, well before it, while COUNT=80 runs to 2025-07-07 and meets it. An
    // unreadable start or two starts make the span everything and meet it, while no start makes it
    // empty.
    EXPECT_EQ(span.meets(1748736000, 1748822400), c.meets) << c.lines;  // 2025-06-01 in UTC
  }
}

}  // namespace
}  // namespace calendar
