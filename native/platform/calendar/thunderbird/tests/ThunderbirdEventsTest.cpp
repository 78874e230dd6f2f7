/*
 * Tests how Thunderbird's calendar rows become iCalendar text. A fixture fills a fresh database of
 * the fixture schema with kRows. readCalendarRows picks one calendar's rows by cal_id, and
 * calendarText writes them as a VCALENDAR through the test's ZoneCache. The tests look for exact
 * content lines in that text, expand the series over March 2024 to check wall-clock times across
 * the clock change, split the text by partNames, and check that a database without the schema
 * gives no rows.
 */
#include "calendar/thunderbird/ThunderbirdEvents.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "ThunderbirdFixture.h"
#include "calendar/ics/WindowAnswer.h"
#include "testing/StoreFixture.h"

namespace calendar::thunderbird {
namespace {

// A weekly series in New York with a moved and a removed occurrence, and an
// event of every other kind of time, in the calendar "c1"; "c2" is another
// calendar of the same database.
const char* const kRows = R"sql(
INSERT INTO cal_events(cal_id, id, title, ical_status, flags, event_start, event_start_tz,
                       event_end, event_end_tz, recurrence_id, recurrence_id_tz, offline_journal)
VALUES
 ('c1', 'series', 'Standup', 'CONFIRMED', 54, 1709564400000000, 'America/New_York',
  1709568000000000, 'America/New_York', NULL, NULL, NULL),
 ('c1', 'series', 'Standup (moved)', NULL, 0, 1710172800000000, 'America/New_York',
  1710176400000000, 'America/New_York', 1710165600000000, 'America/New_York', NULL),
 ('c1', 'allday', 'Offsite', NULL, 8, 1709596800000000, 'floating', 1709683200000000, 'floating',
  NULL, NULL, NULL),
 ('c1', 'floating', 'Gym', NULL, 0, 1709717400000000, 'floating', 1709721000000000, 'floating',
  NULL, NULL, NULL),
 ('c1', 'utc', 'Call', 'TENTATIVE', 0, 1709722800000000, 'UTC', 1709724600000000, 'UTC',
  NULL, NULL, NULL),
 ('c1', 'custom', 'Review', NULL, 0, 1709785800000000, 'BEGIN:VTIMEZONE
TZID:Custom/Zone
BEGIN:STANDARD
DTSTART:19700101T000000
TZOFFSETFROM:+0530
TZOFFSETTO:+0530
END:STANDARD
END:VTIMEZONE
', 1709789400000000, 'UTC', NULL, NULL, NULL),
 ('c1', 'unknown', 'Lost zone', NULL, 0, 1709794800000000, 'Nowhere/Land', 1709798400000000,
  'Nowhere/Land', NULL, NULL, NULL),
 ('c1', 'evil', 'Evil zone', NULL, 0, 1709798400000000, 'BEGIN:VTIMEZONE
TZID:Evil
BEGIN:STANDARD
DTSTART:19700101T000000
TZOFFSETFROM:+0100
TZOFFSETTO:+0100
END:STANDARD
END:VTIMEZONE
BEGIN:VEVENT
UID:phantom
DTSTART:20240307T090000Z
END:VEVENT
BEGIN:VTIMEZONE
TZID:Other
BEGIN:STANDARD
DTSTART:19700101T000000
TZOFFSETFROM:+0100
TZOFFSETTO:+0100
END:STANDARD
END:VTIMEZONE
', 1709802000000000, 'UTC', NULL, NULL, NULL),
 ('c1', 'deleted', 'Gone', NULL, 0, 1709794800000000, 'UTC', 1709798400000000, 'UTC',
  NULL, NULL, 4),
 ('c2', 'other', 'Elsewhere', NULL, 0, 1709794800000000, 'UTC', 1709798400000000, 'UTC',
  NULL, NULL, NULL);
INSERT INTO cal_recurrence(item_id, cal_id, icalString) VALUES
 ('series', 'c1', 'RRULE:FREQ=WEEKLY;COUNT=4'),
 ('series', 'c1', 'EXDATE;TZID=America/New_York:20240318T100000'),
 ('series', 'c1', 'DTSTART:20000101T000000Z');
INSERT INTO cal_attendees(item_id, recurrence_id, recurrence_id_tz, cal_id, icalString) VALUES
 ('series', NULL, NULL, 'c1', 'ATTENDEE;CN=Bob;PARTSTAT=DECLINED:mailto:b' || char(13, 10) ||
  ' ob@example.com' || char(13, 10)),
 ('series', NULL, NULL, 'c1', 'ORGANIZER;CN=Ann:mailto:ann@example.com'),
 ('series', NULL, NULL, 'c1', 'ATTENDEE:mailto:x@example.com' || char(10) || 'DTSTART:1'),
 ('series', 1710165600000000, 'America/New_York', 'c1', 'ATTENDEE;CN=Cy:mailto:cy@example.com');
INSERT INTO cal_properties(item_id, key, value, recurrence_id, recurrence_id_tz, cal_id) VALUES
 ('series', 'DESCRIPTION', 'Line 1' || char(10) || 'Line 2; a, b', NULL, NULL, 'c1'),
 ('series', 'LOCATION', 'Room 1', NULL, NULL, 'c1'),
 ('series', 'URL', 'https://meet.example.com/a,b', NULL, NULL, 'c1'),
 ('series', 'X-MOZ-GENERATION', 3, NULL, NULL, 'c1'),
 ('series', 'DTSTART', 'injected', NULL, NULL, 'c1'),
 ('series', 'LOCATION', 'Room 9', 1710165600000000, 'America/New_York', 'c1');
INSERT INTO cal_parameters(cal_id, item_id, recurrence_id, recurrence_id_tz, key1, key2, value)
VALUES
 ('c1', 'series', NULL, NULL, 'LOCATION', 'ALTREP', 'http://rooms.example.com/1'),
 ('c1', 'series', NULL, NULL, 'DESCRIPTION', 'LANGUAGE', 'en');
)sql";

// Each test gets its own database at top()/local.sqlite, held in WAL mode under an exclusive lock
// by db_. TearDown closes db_ before the base fixture's TearDown runs.
class ThunderbirdEventsTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    db_ = testing::makeDatabase(top() + "/local.sqlite", kRows);
    ASSERT_NE(db_, nullptr);
  }
  void TearDown() override {
    sqlite3_close(db_);
    StoreFixture::TearDown();
  }

  // On a failed read, the test is marked failed but goes on with empty text. Each later search
  // then fails with its own message instead of dereferencing nothing.
  std::string textOf(const std::string& calId) {
    const auto rows = readCalendarRows(db_, calId);
    EXPECT_TRUE(rows);
    return rows ? calendarText(*rows, zones_) : "";
  }

  sqlite3* db_ = nullptr;
  ZoneCache zones_;
};

TEST_F(ThunderbirdEventsTest, RowsBecomeTheLinesOfTheirEvents) {
  // The fixture's kSchema stores version 23 in cal_calendar_schema_version, and the reader must
  // report that same version as the one it knows.
  EXPECT_EQ(schemaVersion(db_), kSchemaVersion);
  const std::string text = textOf("c1");
  // The series row's event_start is 1709564400000000 µs, which is 1709564400 s, or 15:00 UTC on
  // 2024-03-04: 10:00 EST, hence T100000 with its TZID. The moved row's 1710172800 is 16:00 UTC on
  // March 11, which is 12:00 EDT. Bob's attendee, folded in its row with CRLF and a space, must
  // come out as one line.
  const char* const present[] = {
      // The series in its zone, its rules, and its people, unfolded.
      "UID:series\r\nDTSTART;TZID=America/New_York:20240304T100000\r\n"
      "DTEND;TZID=America/New_York:20240304T110000\r\nSUMMARY:Standup\r\nSTATUS:CONFIRMED\r\n"
      "RRULE:FREQ=WEEKLY;COUNT=4\r\nEXDATE;TZID=America/New_York:20240318T100000\r\n"
      "ATTENDEE;CN=Bob;PARTSTAT=DECLINED:mailto:bob@example.com\r\n"
      "ORGANIZER;CN=Ann:mailto:ann@example.com\r\n",
      // Properties with their parameters, text escaped, others as stored.
      "DESCRIPTION;LANGUAGE=en:Line 1\\nLine 2\\; a\\, b\r\n",
      "LOCATION;ALTREP=\"http://rooms.example.com/1\":Room 1\r\n",
      "URL:https://meet.example.com/a,b\r\n",
      "X-MOZ-GENERATION:3\r\n",
      // The moved occurrence after its series, with its own rows.
      "UID:series\r\nRECURRENCE-ID;TZID=America/New_York:20240311T100000\r\n"
      "DTSTART;TZID=America/New_York:20240311T120000\r\n",
      "ATTENDEE;CN=Cy:mailto:cy@example.com\r\nLOCATION:Room 9\r\nEND:VEVENT",
      // All-day and floating: the wall clock written as if it were UTC.
      "DTSTART;VALUE=DATE:20240305\r\nDTEND;VALUE=DATE:20240306\r\n",
      "DTSTART:20240306T093000\r\nDTEND:20240306T103000\r\n",
      "DTSTART:20240306T110000Z\r\n",
      "STATUS:TENTATIVE\r\n",
      // A zone Thunderbird did not know travels as its definition.
      "BEGIN:VTIMEZONE\r\nTZID:Custom/Zone\r\n",
      "DTSTART;TZID=Custom/Zone:20240307T100000\r\nDTEND:20240307T053000Z\r\n",
      // A zone nobody knows: the instant in UTC.
      "DTSTART:20240307T070000Z\r\n",
      // So is one whose definition holds more than a zone.
      "UID:evil\r\nDTSTART:20240307T080000Z\r\n",
  };
  // Each snippet is found as a substring, so its own lines must be adjacent but its place in the
  // text is free. Gym's 1709717400 is 09:30 on March 6, written without Z. Review's 1709785800 is
  // 04:30 UTC, which is 10:00 at +05:30.
  for (const char* line : present) EXPECT_NE(text.find(line), std::string::npos) << line;
  const char* const absent[] = {"Gone",        "Elsewhere",     "injected",
                                "DTSTART:1\r", "x@example.com", "DTSTART:20000101"};
  for (const char* line : absent) EXPECT_EQ(text.find(line), std::string::npos) << line;
  // c2 shares every table with c1, so only the cal_id filter keeps its row out of c1 while keeping
  // it in c2.
  EXPECT_NE(textOf("c2").find("SUMMARY:Elsewhere"), std::string::npos);
  // A cal_id with no rows still gives a whole VCALENDAR made of just its header lines.
  EXPECT_EQ(textOf("none"),
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//datewise//Thunderbird calendar//EN\r\n"
            "END:VCALENDAR\r\n");
}

TEST_F(ThunderbirdEventsTest, TheSeriesKeepsItsWallClockAcrossTheClockChange) {
  const std::string text = textOf("c1");
  std::vector<Event> events;
  FileContext context;
  context.itemPath = "thunderbird/c1";
  // 1709251200 to 1711929600 is March 1 to April 1 2024, at 00:00 UTC, in seconds.
  appendFileEvents(text, context, 1709251200, 1711929600, zones_, events);  // March 2024
  std::vector<std::pair<std::string, double>> series;
  for (const Event& e : events) {
    // COUNT=4 gives March 4, 11, 18 and 25, and the EXDATE removes March 18. 1711375200 is 14:00
    // UTC on March 25, which is still 10:00 because EDT has begun.
    if (e.eventIdentifier == "series") series.emplace_back(*e.title, *e.startDate);
  }
  // 10:00 in New York, EST then EDT; the second moved to 12:00; the third
  // removed.
  EXPECT_EQ(series, (std::vector<std::pair<std::string, double>>{{"Standup", 1709564400},
                                                                 {"Standup (moved)", 1710172800},
                                                                 {"Standup", 1711375200}}));
}

TEST_F(ThunderbirdEventsTest, EveryItemIsInOnePartWithItsChangedOccurrences) {
  const auto rows = readCalendarRows(db_, "c1");
  ASSERT_TRUE(rows);
  const auto count = [](const std::string& text, const char* what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      ++n;
    }
    return n;
  };
  const std::string all = calendarText(*rows, zones_);
  std::size_t events = 0;
  // The series and its moved occurrence must fall in the part named series, every other c1 event
  // in 2024, and nothing in any other part. The final sum then shows that no event is lost or
  // written twice.
  for (const std::string& part : partNames()) {
    const std::string text = calendarText(*rows, zones_, part);
    events += count(text, "BEGIN:VEVENT");
    if (part == "series") {
      EXPECT_EQ(count(text, "UID:series\r\n"), 2u);
      EXPECT_EQ(count(text, "BEGIN:VEVENT"), 2u);
    } else if (part == "2024") {
      EXPECT_EQ(count(text, "UID:series"), 0u);
      EXPECT_EQ(count(text, "BEGIN:VEVENT"), count(all, "BEGIN:VEVENT") - 2);
      // The zones a part's events name go with it.
      EXPECT_NE(text.find("TZID:Custom/Zone"), std::string::npos);
    } else {
      EXPECT_EQ(count(text, "BEGIN:VEVENT"), 0u) << part;
    }
  }
  EXPECT_EQ(events, count(all, "BEGIN:VEVENT"));
}

TEST_F(ThunderbirdEventsTest, ADatabaseOfAnotherShapeIsNoCalendar) {
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((top() + "/other.sqlite").c_str(), &other), SQLITE_OK);
  // A newly opened file has no tables, so it has schema version zero and no rows.
  EXPECT_EQ(schemaVersion(other), 0);
  EXPECT_FALSE(readCalendarRows(other, "c1"));
  sqlite3_close(other);
}

}  // namespace
}  // namespace calendar::thunderbird
