/*
 * Tests of the .ics calendar store. Each test writes files below the fixture's root, mostly under
 * calendars/, queries a window, and compares the events that come back. They cover recurrence
 * expansion, times in their zones, the overlap rule and the cap on a window's span, input that
 * cannot be read, text values, participants, calendar properties and order, the access and sources
 * files, configured sources, few open files, and the default store directory. An expected item
 * identifier is the file's path within its source, then "#" and the event's ordinal in that file
 * (#1 for the first VEVENT).
 */
#include <fcntl.h>
#include <libical/ical.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "calendar/StoreText.h"
#include "calendar/ics/WindowAnswer.h"
#include "testing/ChildProcess.h"
#include "testing/StoreFixture.h"

namespace calendar {
namespace {

using Starts = std::vector<std::pair<std::string, double>>;  // identifier, start

// An event without a start is recorded with -1, so it still shows in the comparison.
Starts startsOf(const std::vector<Event>& events) {
  Starts out;
  for (const Event& e : events)
    out.emplace_back(e.calendarItemIdentifier, e.startDate.value_or(-1));
  return out;
}

class IcsStore : public StoreFixture {};

TEST_F(IcsStore, ExpandsRecurrencesWithExceptionsAndOverrides) {
  // Mondays 10:00 Berlin across the change to summer time on 30 March 2025.
  write("calendars/work/weekly.ics",
        ics(std::string(kBerlin) +
            vevent("UID:weekly\nDTSTART;TZID=Europe/Berlin:20250303T100000\n"
                   "DTEND;TZID=Europe/Berlin:20250303T103000\nRRULE:FREQ=WEEKLY;BYDAY=MO\n"
                   "EXDATE;TZID=Europe/Berlin:20250310T100000\n"
                   "RDATE;TZID=America/New_York:20250312T090000\nSUMMARY:Sync\n") +
            // Moved to the Tuesday; named in the series' zone.
            vevent("UID:weekly\nRECURRENCE-ID;TZID=Europe/Berlin:20250317T100000\n"
                   "DTSTART;TZID=Europe/Berlin:20250318T150000\n"
                   "DTEND;TZID=Europe/Berlin:20250318T153000\nSUMMARY:Sync (moved)\n") +
            // Moved out to May; named in UTC.
            vevent("UID:weekly\nRECURRENCE-ID:20250324T090000Z\n"
                   "DTSTART;TZID=Europe/Berlin:20250506T100000\n"
                   "DTEND;TZID=Europe/Berlin:20250506T103000\n") +
            // Moved in from outside the window queried below.
            vevent("UID:weekly\nRECURRENCE-ID;TZID=Europe/Berlin:20250407T100000\n"
                   "DTSTART;TZID=Europe/Berlin:20250327T080000\n"
                   "DTEND;TZID=Europe/Berlin:20250327T083000\n")));
  // Traced: EXDATE removes 10 March. The RDATE, 09:00 in New York (UTC−4 by then), is 13:00 UTC.
  // 17 March moves to 18 March 15:00 Berlin, 14:00 UTC. 24 March (09:00Z, 10:00 Berlin) moves out
  // to May. 7 April moves in to 27 March 08:00 Berlin, 07:00 UTC. 31 March 10:00 in summer time is
  // 08:00 UTC.
  const auto events = query(utc("20250301T000000"), utc("20250401T000000"));
  const Starts expected = {
      {"work/weekly.ics#1", utc("20250303T090000")},
      {"work/weekly.ics#1", utc("20250312T130000")},  // the RDATE, 09:00 in New York
      {"work/weekly.ics#2", utc("20250318T140000")},
      {"work/weekly.ics#4", utc("20250327T070000")},
      {"work/weekly.ics#1", utc("20250331T080000")},  // summer time
  };
  EXPECT_EQ(startsOf(events), expected);
  for (const Event& e : events) {
    // Every occurrence, override or not, keeps the 30-minute length between its own DTSTART and
    // DTEND.
    EXPECT_EQ(*e.endDate - *e.startDate, 1800) << e.calendarItemIdentifier;
    // eventIdentifier is the UID, shared by the series and its overrides.
    EXPECT_EQ(e.eventIdentifier, "weekly");
  }
  // events[2] is the moved occurrence, so the override's SUMMARY replaces the series'.
  EXPECT_EQ(events[2].title, "Sync (moved)");

  // In May the series gives 5 May at 10:00 summer time, 08:00 UTC, and the third VEVENT brings the
  // 24 March occurrence to 6 May.
  const Starts may = {{"work/weekly.ics#1", utc("20250505T080000")},
                      {"work/weekly.ics#3", utc("20250506T080000")}};
  EXPECT_EQ(startsOf(query(utc("20250505T000000"), utc("20250507T000000"))), may);
}

TEST_F(IcsStore, ReadsTimesInTheirZones) {
  // A zone named Europe/Berlin with another definition: the file's own
  // definition wins, and zones shared between files are told apart by their
  // definitions. One that changes daily is not believed.
  const std::string other =
      "BEGIN:VTIMEZONE\nTZID:Europe/Berlin\nBEGIN:STANDARD\nTZOFFSETFROM:+0300\n"
      "TZOFFSETTO:+0300\nDTSTART:19700101T000000\nEND:STANDARD\nEND:VTIMEZONE\n";
  const std::string daily =
      "BEGIN:VTIMEZONE\nTZID:Europe/Berlin\nBEGIN:STANDARD\nTZOFFSETFROM:+0300\n"
      "TZOFFSETTO:+0300\nDTSTART:19700101T000000\nRRULE:FREQ=SECONDLY\nEND:STANDARD\n"
      "END:VTIMEZONE\n";
  // Offsets that change every hour: read as the system's zone of the name,
  // else as the offset the definition starts with (+03:00).
  const auto hourly = [](const std::string& tzid) {
    std::string hours;
    // Builds "0,1,...,23" for BYHOUR, so the daylight observance starts every hour of every day.
    for (int h = 0; h < 24; ++h) hours += (h > 0 ? "," : "") + std::to_string(h);
    return "BEGIN:VTIMEZONE\nTZID:" + tzid +
           "\nBEGIN:STANDARD\nTZOFFSETFROM:+0300\nTZOFFSETTO:+0300\n"
           "DTSTART:19700101T000000\nEND:STANDARD\nBEGIN:DAYLIGHT\nTZOFFSETFROM:+0300\n"
           "TZOFFSETTO:+0500\nDTSTART:19700101T003000\nRRULE:FREQ=YEARLY;BYMONTH=1,2,3,4,5,6,"
           "7,8,9,10,11,12;BYMONTHDAY=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,"
           "22,23,24,25,26,27,28,29,30,31;BYHOUR=" +
           hours + "\nEND:DAYLIGHT\nEND:VTIMEZONE\n";
  };
  // A case's zone defaults to kBerlin. Floating times are read in the world's TZ, which the
  // floating case shows at UTC+2 in June.
  struct Case {
    const char* name;
    std::string lines;
    double start, end;
    bool allDay;
    std::string zone = kBerlin;
  } cases[] = {
      {"utc", "DTSTART:20250601T100000Z\nDTEND:20250601T110000Z\n", utc("20250601T100000"),
       utc("20250601T110000"), false},
      {"floating in TZ", "DTSTART:20250601T100000\nDURATION:PT45M\n", utc("20250601T080000"),
       utc("20250601T084500"), false},
      {"system zone", "DTSTART;TZID=Asia/Tokyo:20250601T100000\n", utc("20250601T010000"),
       utc("20250601T010000"), false},
      {"file zone beats system", "DTSTART;TZID=Europe/Berlin:20250601T100000\n",
       utc("20250601T070000"), utc("20250601T070000"), false, other},
      {"implausible file zone", "DTSTART;TZID=Europe/Berlin:20250601T100000\n",
       utc("20250601T080000"), utc("20250601T080000"), false, daily},
      {"hourly file zone of a known name", "DTSTART;TZID=Europe/Berlin:20250601T100000\n",
       utc("20250601T080000"), utc("20250601T080000"), false, hourly("Europe/Berlin")},
      {"hourly file zone of an unknown name", "DTSTART;TZID=Custom/Hourly:20250601T100000\n",
       utc("20250601T070000"), utc("20250601T070000"), false, hourly("Custom/Hourly")},
      {"file zone without observances", "DTSTART;TZID=Europe/Berlin:20250601T100000\n",
       utc("20250601T080000"), utc("20250601T080000"), false,
       "BEGIN:VTIMEZONE\nTZID:Europe/Berlin\nEND:VTIMEZONE\n"},
      {"file zone with a location alone", "DTSTART;TZID=America/New_York:20250601T100000\n",
       utc("20250601T140000"), utc("20250601T140000"), false,
       "BEGIN:VTIMEZONE\nTZID:America/New_York\nX-LIC-LOCATION:America/New_York\n"
       "END:VTIMEZONE\n"},
      {"all day, default length", "DTSTART;VALUE=DATE:20250601\n", utc("20250531T220000"),
       utc("20250601T220000"), true},
      {"all day over the change to summer time", "DTSTART;VALUE=DATE:20250330\n",
       utc("20250329T230000"), utc("20250330T220000"), true},
      {"all day, three days by DTEND", "DTSTART;VALUE=DATE:20251025\nDTEND;VALUE=DATE:20251028\n",
       utc("20251024T220000"), utc("20251027T230000"), true},
      {"all day by DURATION", "DTSTART;VALUE=DATE:20250601\nDURATION:P2D\n", utc("20250531T220000"),
       utc("20250602T220000"), true},
      {"end before start", "DTSTART:20250601T100000Z\nDTEND:20250601T090000Z\n",
       utc("20250601T100000"), utc("20250601T100000"), false},
  };
  // Traced for June: 10:00 in the +03:00 file zone is 07:00 UTC, and a zone not believed falls
  // back to the system's Berlin, 08:00 UTC. The all-day 30 March runs from midnight UTC+1 (29
  // March 23:00 UTC) to midnight UTC+2 (30 March 22:00 UTC), 23 hours. A timed event with no end,
  // or an end before its start, ends at its start.
  for (const auto& c : cases) {
    // A second file with the standard Berlin zone goes with each case. A differing Berlin
    // definition in b.ics must leave y at 12:00 Berlin, 10:00 UTC.
    write("calendars/a/b.ics", ics(c.zone + vevent("UID:x\n" + c.lines)));
    write("calendars/a/c.ics", ics(std::string(kBerlin) +
                                   vevent("UID:y\nDTSTART;TZID=Europe/Berlin:20250601T120000\n")));
    const auto events = query(utc("20250101T000000"), utc("20260101T000000"));
    ASSERT_EQ(events.size(), 2u) << c.name;
    // events[0] is x even where x starts after y (the New York case, 14:00 against 10:00 UTC). So
    // events come file by file, b.ics before c.ics, not by start alone.
    EXPECT_EQ(events[0].startDate, c.start) << c.name;
    EXPECT_EQ(events[0].endDate, c.end) << c.name;
    EXPECT_EQ(events[0].isAllDay, c.allDay) << c.name;
    EXPECT_EQ(events[1].startDate, utc("20250601T100000")) << c.name;
  }
}

TEST_F(IcsStore, StepsFloatingAndAllDayRulesInLocalTime) {
  write("calendars/a/daily.ics",
        ics(vevent("UID:d\nDTSTART:20250328T100000\nRRULE:FREQ=DAILY;COUNT=4\n") +
            vevent("UID:u\nDTSTART;TZID=Europe/Berlin:20250328T100000\n"
                   "RRULE:FREQ=DAILY;UNTIL=20250331T080000Z\n") +
            vevent("UID:w\nDTSTART;VALUE=DATE:20250329\nRRULE:FREQ=DAILY;COUNT=2\n")));
  // The floating d keeps its 10:00 wall-clock time, 09:00 UTC before the change on 30 March and
  // 08:00 UTC after. u reaches its UNTIL of 31 March 08:00Z, which is included. The all-day w
  // starts at local midnight, 23:00 UTC the day before. Occurrences with the same start come in
  // their VEVENT order.
  const Starts expected = {
      {"a/daily.ics#1", utc("20250328T090000")}, {"a/daily.ics#2", utc("20250328T090000")},
      {"a/daily.ics#3", utc("20250328T230000")}, {"a/daily.ics#1", utc("20250329T090000")},
      {"a/daily.ics#2", utc("20250329T090000")}, {"a/daily.ics#3", utc("20250329T230000")},
      {"a/daily.ics#1", utc("20250330T080000")}, {"a/daily.ics#2", utc("20250330T080000")},
      {"a/daily.ics#1", utc("20250331T080000")}, {"a/daily.ics#2", utc("20250331T080000")},
  };
  const auto events = query(utc("20250301T000000"), utc("20250401T000000"));
  EXPECT_EQ(startsOf(events), expected);
  // events[5] is w on 30 March, running from midnight UTC+1 to midnight UTC+2.
  EXPECT_EQ(events[5].endDate, utc("20250330T220000"));  // a 23-hour day
}

// Starting the rule iterator near the window must give what stepping it from
// its first occurrence gives.
TEST_F(IcsStore, ExpandsNearTheWindowAsFromTheStart) {
  // The expected starts come from libical's own iterator stepped from DTSTART in 2025. The store
  // must match them for a window six years later.
  const char* rules[] = {
      "FREQ=WEEKLY;BYDAY=MO,WE,FR",
      "FREQ=WEEKLY;INTERVAL=2;BYDAY=TU",
      "FREQ=DAILY;INTERVAL=3",
      "FREQ=MONTHLY;BYDAY=2TH",
      "FREQ=MONTHLY;BYMONTHDAY=31",
      "FREQ=YEARLY;BYMONTH=2",
      "FREQ=MONTHLY;INTERVAL=5",
      "FREQ=WEEKLY;UNTIL=20310401T000000Z",
      "FREQ=HOURLY;INTERVAL=7",
      "FREQ=MONTHLY;BYDAY=-1FR;BYMONTH=1,6",
      "FREQ=DAILY;INTERVAL=10",
      "FREQ=WEEKLY;INTERVAL=3;BYDAY=MO,TH",
      "FREQ=YEARLY;INTERVAL=3;BYMONTH=3;BYMONTHDAY=1",
      "FREQ=MONTHLY;INTERVAL=2;BYMONTHDAY=15,-1",
      "FREQ=MINUTELY;INTERVAL=90",
      "FREQ=WEEKLY;INTERVAL=2;BYDAY=SU;WKST=SU",
  };
  const double from = utc("20310115T000000"), to = utc("20310501T000000");
  for (const char* rule : rules) {
    write("calendars/a/r.ics",
          ics(vevent("UID:r\nDTSTART:20250106T150000Z\nDTEND:20250106T160000Z\n"
                     "RRULE:" +
                     std::string(rule) + "\n")));
    std::vector<double> expected;
    icalrecur_iterator* it = icalrecur_iterator_new(icalrecurrencetype_from_string(rule),
                                                    icaltime_from_string("20250106T150000Z"));
    for (icaltimetype t = icalrecur_iterator_next(it); !icaltime_is_null_time(t);
         t = icalrecur_iterator_next(it)) {
      const double s = static_cast<double>(icaltime_as_timet(t));
      if (s >= to) break;
      // An occurrence counts when its one-hour span ends after `from` and it starts before `to`,
      // the same rule OverlapRuleAtBothEnds checks.
      if (s + 3600 > from) expected.push_back(s);
    }
    icalrecur_iterator_free(it);
    std::vector<double> got;
    for (const Event& e : query(from, to)) got.push_back(*e.startDate);
    EXPECT_EQ(got, expected) << rule;
    // Every rule without UNTIL must give occurrences in the window, so an empty result cannot pass
    // by matching an empty expectation.
    EXPECT_FALSE(got.empty() && std::string(rule).find("UNTIL") == std::string::npos) << rule;
  }
}

TEST_F(IcsStore, OverlapRuleAtBothEnds) {
  write("calendars/a/e.ics",
        ics(vevent("UID:e\nDTSTART:20250601T100000Z\nDTEND:20250601T110000Z\n") +
            vevent("UID:z\nDTSTART:20250601T120000Z\n")));
  // e (10:00–11:00) is returned when it starts before the window ends and ends after it starts.
  // The zero-length z counts when from ≤ its start < to.
  struct Case {
    const char* from;
    const char* to;
    std::vector<std::string> ids;
  } cases[] = {
      {"20250601T110000", "20250601T113000", {}},  // ends where the window starts
      {"20250601T090000", "20250601T100000", {}},  // starts where the window ends
      {"20250601T105959", "20250601T113000", {"e"}},
      {"20250601T090000", "20250601T100001", {"e"}},
      {"20250601T120000", "20250601T120001", {"z"}},  // zero length: start included
      {"20250601T110000", "20250601T120000", {}},     // ... and end excluded
      {"20250601T000000", "20250602T000000", {"e", "z"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    for (const Event& e : query(utc(c.from), utc(c.to))) ids.push_back(*e.eventIdentifier);
    EXPECT_EQ(ids, c.ids) << c.from << " " << c.to;
  }
}

TEST_F(IcsStore, WindowSpansAtMostFourYears) {
  write("calendars/a/w.ics", ics(vevent("UID:w\nDTSTART:20250106T150000Z\nDTEND:20250106T160000Z\n"
                                        "RRULE:FREQ=WEEKLY\n")));
  const double start = utc("20250101T000000");
  // A window longer than maximumSpan is cut to maximumSpan from its start. One starting at
  // -HUGE_VAL has no start to cut from and gives nothing.
  const double fourYears = CalendarStore::maximumSpan;
  struct Case {
    double from, to;
    std::size_t count;  // Mondays of the weekly rule in the shortened window
  } cases[] = {
      {start, start + fourYears, 208},
      {start, start + 10 * fourYears, 208},  // shortened to its first four years
      {-HUGE_VAL, HUGE_VAL, 0},              // shortened to nothing, at once
      {-HUGE_VAL, start + fourYears, 0},
      {start, HUGE_VAL, 208},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(query(c.from, c.to).size(), c.count) << c.from << " " << c.to;
  }
}

TEST_F(IcsStore, PassesOverWhatItCannotRead) {
  const std::string good =
      ics(vevent("UID:good\nDTSTART:20250601T100000Z\nSUMMARY:Caf\xC3\xA9 \xFF!\n"
                 "ATTENDEE;CN=Bj\xF6rn:mailto:b@example.com\n"));
  // Files are numbered so that byte order fixes where each one's events fall in the result.
  write("calendars/a/1-garbage.ics", "\x01\x02 this is not a calendar \xFE\n");
  write("calendars/a/2-end-first.ics", "END:VEVENT\r\n" + ics(vevent("UID:x\n")));
  write("calendars/a/3-good.ics", good);
  // Only "second" is expected from this file. No DTSTART, or one that cannot be read, drops an
  // event. An unknown FREQ still leaves the event at its DTSTART. The unterminated VEVENT at the
  // end is not read.
  write("calendars/a/4-broken.ics",
        ics(vevent("UID:nostart\nSUMMARY:no DTSTART\n") + vevent("UID:badstart\nDTSTART:soon\n") +
            vevent("UID:second\nDTSTART:20250601T110000Z\nRRULE:FREQ=SOMETIMES\n")) +
            "BEGIN:VEVENT\nDTSTART:20250601T120000Z\n");
  // The length 21 keeps the NUL bytes, which the string literal alone would cut off.
  write("calendars/a/5-binary.ics", std::string("BEGIN:VCALENDAR\r\n\0\0\0", 21));
  // Not a calendar: events in a file that does not begin as one (notes, a
  // mail, whatever a folder of other files holds) are not read ...
  write("calendars/a/7-notes.ics",
        "Notes of the call\n" + ics(vevent("UID:notes\n"
                                           "DTSTART:20250601T090000Z\n")));
  // The calendar after 100,000 bytes of notes is still not read, because the file does not begin
  // as one.
  write("calendars/a/7-long-notes.ics", "Notes\n" + std::string(100'000, 'n') + "\n" +
                                            ics(vevent("UID:long-notes\n"
                                                       "DTSTART:20250601T090000Z\n")));
  write("calendars/a/8-bare-event.ics", vevent("UID:bare\nDTSTART:20250601T090000Z\n"));
  // ... but a calendar after a byte order mark and white space is.
  write("calendars/a/9-marked.ics",
        "\xEF\xBB\xBF\r\n \t" + ics(vevent("UID:marked\nDTSTART:20250601T130000Z\n")));
  // A long event after the mark is still read.
  write("calendars/a/9-marked-long.ics",
        "\xEF\xBB\xBF\n" + ics(vevent("UID:marked-long\nDTSTART:20250601T140000Z\nDESCRIPTION:" +
                                      std::string(100'000, 'd') + "\n")));
  // The query must return although this FIFO has no writer.
  ASSERT_EQ(mkfifo((root() + "/calendars/a/6-fifo.ics").c_str(), 0644), 0);
  // A dangling link, passed over.
  link("nowhere.ics", "calendars/b-broken.ics");

  // Nothing may reach the standard streams, whatever the files hold.
  std::fflush(nullptr);
  const int saved[2] = {dup(1), dup(2)};
  char path[] = "/tmp/calendar-store-output-XXXXXX";
  const int capture = mkstemp(path);
  dup2(capture, 1);
  dup2(capture, 2);
  const auto events = query(utc("20250601T000000"), utc("20250602T000000"));
  // Flushed before the descriptors are restored, so anything still buffered lands in the capture
  // file.
  std::fflush(nullptr);
  dup2(saved[0], 1);
  dup2(saved[1], 2);
  close(saved[0]);
  close(saved[1]);
  EXPECT_EQ(lseek(capture, 0, SEEK_END), 0) << "the store printed something";
  close(capture);
  unlink(path);

  std::vector<std::string> ids;
  for (const Event& e : events) ids.push_back(e.eventIdentifier.value_or("-"));
  // "marked-long" comes before "marked" because its file name sorts first in byte order ('-'
  // before '.').
  EXPECT_EQ(ids, (std::vector<std::string>{"good", "second", "marked-long", "marked"}));
  // Valid text is kept as written and the byte that is not valid UTF-8 is replaced, in the title
  // and in an attendee's CN alike.
  EXPECT_EQ(events[0].title, "Caf\xC3\xA9 \xEF\xBF\xBD!");
  EXPECT_EQ(events[0].attendees->at(0).name, "Bj\xEF\xBF\xBDrn");
  for (const Event& e : events)
    EXPECT_TRUE(common::isValidUtf8(e.title.value_or("") + e.calendarItemIdentifier));
}

// A file that does not nest as it should is read with the library's texts,
// which still come back as valid UTF-8.
TEST_F(IcsStore, OddlyNestedFileStillGivesValidText) {
  // The END:VEVENT before any BEGIN breaks the nesting, and the escapes before non-ASCII
  // characters in DESCRIPTION must still come back as valid UTF-8.
  write("calendars/a/odd.ics",
        "BEGIN:VCALENDAR\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:odd\r\n"
        "DTSTART:20250601T100000Z\r\nDESCRIPTION:caf\\\xC3\xA9 \\\xE2\x82\xAC\r\n"
        "END:VEVENT\r\nEND:VCALENDAR\r\n");
  const auto events = query(utc("20250601T000000"), utc("20250602T000000"));
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(events[0].notes);
  EXPECT_TRUE(common::isValidUtf8(*events[0].notes)) << *events[0].notes;
}

TEST_F(IcsStore, TextValuesAsWritten) {
  write(
      "calendars/a/t.ics",
      ics(vevent("UID:  spaced uid \nDTSTART:20250601T100000Z\nSUMMARY:  Weekly\\, sync\\; team \n"
                 "LOCATION:   \nDESCRIPTION:Join at https://meet.example.com/abc\\nor dial\n"
                 " in: +1 555\\\\0100\n"
                 "URL;VALUE=URI:https://example.com/a\\,b\n"
                 "BEGIN:VALARM\nACTION:DISPLAY\nDESCRIPTION:Reminder\nEND:VALARM\n") +
          vevent("UID:empty\nDTSTART:20250601T110000Z\nSUMMARY:\nLOCATION:\n")));
  const auto events = query(utc("20250601T000000"), utc("20250602T000000"));
  ASSERT_EQ(events.size(), 2u);
  // Leading and trailing spaces are kept in every text value, and "\," and "\;" are unescaped.
  EXPECT_EQ(events[0].eventIdentifier, "  spaced uid ");
  EXPECT_EQ(events[0].title, "  Weekly, sync; team ");
  EXPECT_EQ(events[0].location, "   ");
  // "\n" becomes a newline, and "\\" becomes one backslash. The folded line is joined with its
  // leading space removed ("dial" + "in:"). The VALARM's DESCRIPTION does not become the notes.
  EXPECT_EQ(events[0].notes, "Join at https://meet.example.com/abc\nor dialin: +1 555\\0100");
  // A URI value keeps its backslash, because it is not unescaped as text.
  EXPECT_EQ(events[0].url, "https://example.com/a\\,b");
  EXPECT_EQ(events[1].title, "");
  EXPECT_EQ(events[1].location, "");
  // An empty SUMMARY or LOCATION gives "", while an absent DESCRIPTION or URL gives nullopt.
  EXPECT_EQ(events[1].notes, std::nullopt);
  EXPECT_EQ(events[1].url, std::nullopt);
}

TEST_F(IcsStore, ParticipantsStatusAndOrganizer) {
  write("me", "# mine\nMAILTO:Me@Example.com\n");
  write("calendars/a/p.ics",
        ics(vevent("UID:p\nDTSTART:20250601T100000Z\nSTATUS:CANCELLED\n"
                   "ORGANIZER;CN=Boss:mailto:boss@example.com\n"
                   "ATTENDEE;CN=\"Doe, Jane\";PARTSTAT=ACCEPTED:mailto:jane@example.com\n"
                   "ATTENDEE;CUTYPE=INDIVIDUAL;PARTSTAT=DECLINED:mailto:ME@example.COM\n"
                   "ATTENDEE;CUTYPE=ROOM;PARTSTAT=TENTATIVE;CN=Room 1:mailto:room1@example.com\n"
                   "ATTENDEE;CUTYPE=RESOURCE;PARTSTAT=DELEGATED:urn:x:projector\n"
                   "ATTENDEE;CUTYPE=GROUP;PARTSTAT=COMPLETED:mailto:team@example.com\n"
                   "ATTENDEE;CUTYPE=UNKNOWN;PARTSTAT=IN-PROCESS:mailto:u@example.com\n"
                   "ATTENDEE;CUTYPE=X-ROBOT;PARTSTAT=X-MAYBE:mailto:r@example.com\n"
                   "ATTENDEE;PARTSTAT=NEEDS-ACTION;CN=  Spaced  :mailto:s@example.com\n") +
            vevent("UID:q\nDTSTART:20250601T110000Z\nSTATUS:TENTATIVE\n") +
            vevent("UID:r\nDTSTART:20250601T120000Z\nSTATUS:CONFIRMED\n") +
            vevent("UID:s\nDTSTART:20250601T130000Z\nSTATUS:X-OTHER\n")));
  const auto events = query(utc("20250601T000000"), utc("20250602T000000"));
  ASSERT_EQ(events.size(), 4u);
  const Event& e = events[0];
  // STATUS maps CANCELLED to 3, TENTATIVE to 2, CONFIRMED to 1 and any other value to 0.
  EXPECT_EQ(e.status, 3);
  ASSERT_TRUE(e.organizer);
  EXPECT_EQ(e.organizer->url, "mailto:boss@example.com");
  EXPECT_EQ(e.organizer->name, "Boss");
  // Without CUTYPE or PARTSTAT the organizer gets type 1 and status 1, the values INDIVIDUAL and
  // NEEDS-ACTION give.
  EXPECT_EQ(e.organizer->participantType, 1);
  EXPECT_EQ(e.organizer->participantStatus, 1);
  // CUTYPE maps none or INDIVIDUAL to 1, ROOM 2, RESOURCE 3, GROUP 4, and UNKNOWN or an X- value
  // to 0. PARTSTAT maps NEEDS-ACTION to 1, ACCEPTED 2, DECLINED 3, TENTATIVE 4, DELEGATED 5,
  // COMPLETED 6, IN-PROCESS 7, and an X- value to 0. A quoted CN loses its quotes, spaces are
  // kept, no CN gives nullopt, and the URL is kept as written.
  struct Expected {
    std::int64_t type, status;
    bool me;
    std::optional<std::string> name;
    std::string url;
  } expected[] = {
      {1, 2, false, "Doe, Jane", "mailto:jane@example.com"},
      {1, 3, true, std::nullopt, "mailto:ME@example.COM"},
      {2, 4, false, "Room 1", "mailto:room1@example.com"},
      {3, 5, false, std::nullopt, "urn:x:projector"},
      {4, 6, false, std::nullopt, "mailto:team@example.com"},
      {0, 7, false, std::nullopt, "mailto:u@example.com"},
      {0, 0, false, std::nullopt, "mailto:r@example.com"},
      {1, 1, false, "  Spaced  ", "mailto:s@example.com"},
  };
  ASSERT_TRUE(e.attendees);
  ASSERT_EQ(e.attendees->size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const Participant& p = (*e.attendees)[i];
    EXPECT_EQ(p.participantType, expected[i].type) << expected[i].url;
    EXPECT_EQ(p.participantStatus, expected[i].status) << expected[i].url;
    EXPECT_EQ(p.isCurrentUser, expected[i].me) << expected[i].url;
    EXPECT_EQ(p.name, expected[i].name) << expected[i].url;
    EXPECT_EQ(p.url, expected[i].url);
  }
  EXPECT_EQ(events[1].status, 2);
  EXPECT_EQ(events[2].status, 1);
  EXPECT_EQ(events[3].status, 0);
  // An event with no ATTENDEE or ORGANIZER gives nullopt for both.
  EXPECT_FALSE(events[1].attendees);
  EXPECT_FALSE(events[1].organizer);
}

TEST_F(IcsStore, CalendarsTheirPropertiesAndOrder) {
  const auto one = [](const char* uid) {
    return ics(vevent(std::string("UID:") + uid + "\nDTSTART:20250601T100000Z\n"));
  };
  // Collections, each usually reached through a symbolic link.
  write("real/work/b.ics", one("work-b"));
  write("real/work/a.ics", one("work-a"));
  write("real/work/displayname", "Work\nignored second line\n");
  // The kind is read with its surrounding spaces trimmed.
  write("real/work/kind", " caldav \n");
  write("real/work/notes.txt", "not a calendar");
  // The collection is named by its link, m-work, and titled by displayname's first line. notes.txt
  // is not an .ics file and is passed over.
  link("../real/work", "calendars/m-work");
  write("calendars/c-shared/x.ics", one("shared"));
  write("calendars/c-shared/kind", "exchange");
  write("calendars/c-shared/read-only", "");
  // Names that are not valid UTF-8 are replaced in identifiers and titles, as the expectations
  // show.
  write("calendars/caf\xE9/x\xFF.ics", one("latin1"));  // names need not be UTF-8
  write("calendars/d-subs/x.ics", one("subs"));
  write("calendars/d-subs/kind", "subscription");
  // A displayname holding only an empty line falls back to the folder name.
  write("calendars/d-subs/displayname", "\n");
  write("calendars/e-birthdays/x.ics", one("birthdays"));
  write("calendars/e-birthdays/kind", "birthday");
  write("calendars/f-odd/x.ics", one("odd"));
  write("calendars/f-odd/kind", "google");
  write("calendars/g-numbered/x.ics", one("numbered"));
  write("calendars/g-numbered/kind", "9");
  // An account of collections, one level deep.
  write("calendars/a-account/home/x.ics", one("home"));
  write("calendars/a-account/family/displayname", "Family");
  write("calendars/a-account/family/x.ics", one("family"));
  // A single calendar file, with and without its own name.
  write("exports/holidays.ics", "BEGIN:VCALENDAR\r\nX-WR-CALNAME:  Holidays \r\n" +
                                    vevent("UID:holiday\r\nDTSTART;VALUE=DATE:20250601\r\n") +
                                    "END:VCALENDAR\r\n");
  link("../exports/holidays.ics", "calendars/h-holidays.ics");
  write("calendars/i-plain.ics", one("plain"));
  write("calendars/z-readme.txt", "passed over");
  // z-readme.txt and this dangling link are passed over.
  link("missing", "calendars/y-broken");

  // All events start together, so they come in byte order of their identifiers. The type maps no
  // kind to 0, caldav 1, exchange 2, subscription 3, birthday 4 and an unknown word to -1; a
  // number is taken as given. A read-only file makes the calendar not writable.
  struct Expected {
    const char* uid;
    const char* item;
    const char* title;
    std::int64_t type;
    bool writable;
  } expected[] = {
      {"family", "a-account/family/x.ics#1", "Family", 0, true},
      {"home", "a-account/home/x.ics#1", "home", 0, true},
      {"shared", "c-shared/x.ics#1", "c-shared", 2, false},
      {"latin1", "caf\uFFFD/x\uFFFD.ics#1", "caf\uFFFD", 0, true},
      {"subs", "d-subs/x.ics#1", "d-subs", 3, true},
      {"birthdays", "e-birthdays/x.ics#1", "e-birthdays", 4, true},
      {"odd", "f-odd/x.ics#1", "f-odd", -1, true},
      {"numbered", "g-numbered/x.ics#1", "g-numbered", 9, true},
      {"holiday", "h-holidays.ics#1", "  Holidays ", 0, true},
      {"plain", "i-plain.ics#1", "i-plain", 0, true},
      {"work-a", "m-work/a.ics#1", "Work", 1, true},
      {"work-b", "m-work/b.ics#1", "Work", 1, true},
  };
  const auto events = query(utc("20250601T000000"), utc("20250602T000000"));
  ASSERT_EQ(events.size(), std::size(expected));
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Event& e = events[i];
    EXPECT_EQ(e.eventIdentifier, expected[i].uid) << i;
    EXPECT_EQ(e.calendarItemIdentifier, expected[i].item) << expected[i].uid;
    ASSERT_TRUE(e.calendar) << expected[i].uid;
    EXPECT_EQ(e.calendar->title, expected[i].title) << expected[i].uid;
    EXPECT_EQ(e.calendar->type, expected[i].type) << expected[i].uid;
    EXPECT_EQ(e.calendar->allowsContentModifications, expected[i].writable) << expected[i].uid;
  }
}

TEST_F(IcsStore, AccessStatus) {
  auto store = openIcsCalendarStore(env(), root(), "");
  EXPECT_EQ(store->authorizationStatus(), 0);  // no file
  write("access", "granted\n");
  // The file is read afresh on each call: no file gives 0, "granted" gives 3, and an unknown word
  // gives -1.
  EXPECT_EQ(store->authorizationStatus(), 3);  // read afresh
  write("access", "maybe");
  EXPECT_EQ(store->authorizationStatus(), -1);
  mkdir((root() + "/missing-store").c_str(), 0755);
  // A store directory that does not exist is not-determined and holds no events.
  EXPECT_EQ(openIcsCalendarStore(env(), root() + "/nowhere", "")->authorizationStatus(), 0);
  EXPECT_TRUE(
      openIcsCalendarStore(env(), root() + "/nowhere", "")->eventsMatching({0, 1e10}).empty());
}

// khal's configuration in the world's home, naming a collection of its own.
class ConfiguredSources : public IcsStore {
 protected:
  // Writes khal's configuration and its collection k below top()/home, plus one linked collection,
  // mine. khal's events are identified under khal/k.
  void SetUp() override {
    IcsStore::SetUp();
    const std::string home = top() + "/home";
    std::filesystem::create_directories(home + "/.config/khal");
    std::filesystem::create_directories(home + "/cal/k");
    std::ofstream(home + "/.config/khal/config") << "[calendars]\n[[k]]\npath = ~/cal/k\n";
    std::ofstream(home + "/cal/k/k.ics")
        << ics(vevent("UID:k\nDTSTART:20250110T100000Z\nSUMMARY:khal\n"));
    write("calendars/mine/m.ics", ics(vevent("UID:m\nDTSTART:20250110T090000Z\nSUMMARY:m\n")));
  }
  std::vector<std::string> identifiers() {
    std::vector<std::string> out;
    for (const Event& e : query(utc("20250110T000000"), utc("20250111T000000"))) {
      out.push_back(e.calendarItemIdentifier);
    }
    return out;
  }
};

TEST_F(ConfiguredSources, TheSourcesFileLimitsTheKindsEvenWhenItCannotBeRead) {
  // Links come before khal, following the order of the kinds.
  const std::vector<std::string> all = {"mine/m.ics#1", "khal/k/k.ics#1"};
  const std::vector<std::string> linksOnly = {"mine/m.ics#1"};
  EXPECT_EQ(identifiers(), all) << "no sources file";
  // With khal alone, links are left out.
  write("sources", "khal\n");
  EXPECT_EQ(identifiers(), std::vector<std::string>{"khal/k/k.ics#1"});
  remove("sources");
  // A sources file that cannot be read (a dangling link, a FIFO, no permission) limits the kinds
  // to links, not to all of them.
  ASSERT_EQ(symlink("nowhere", (root() + "/sources").c_str()), 0);
  EXPECT_EQ(identifiers(), linksOnly) << "a dangling link";
  remove("sources");
  ASSERT_EQ(mkfifo((root() + "/sources").c_str(), 0644), 0);
  EXPECT_EQ(identifiers(), linksOnly) << "a FIFO";
  remove("sources");
  write("sources", "khal\n");
  ASSERT_EQ(chmod((root() + "/sources").c_str(), 0), 0);
  // Permissions bind only those who are not root.
  EXPECT_TRUE(testsupport::asUnprivilegedUser(
      top(), [&] { EXPECT_EQ(identifiers(), linksOnly) << "no permission to read it"; }));
}

TEST_F(ConfiguredSources, TheStoreSeesOnlyTheWorldItIsGiven) {
  // The same configuration in a home the world does not name is not read.
  setVariable("HOME", top() + "/elsewhere");
  EXPECT_EQ(identifiers(), std::vector<std::string>{"mine/m.ics#1"});
}

TEST_F(IcsStore, MoreCollectionsThanOpenFilesAreAllRead) {
  // 300 collections against an open-file limit of 128, so the store cannot keep one file open per
  // collection.
  constexpr int kCollections = 300;
  for (int i = 0; i < kCollections; ++i) {
    const std::string n = std::to_string(1000 + i);
    write("calendars/c" + n + "/e.ics",
          ics(vevent("UID:" + n + "\nDTSTART:20250110T100000Z\nSUMMARY:x\n")));
  }
  for (const char* bypass : {"1", "0"}) {
    // "1" bypasses the index and "0" uses it.
    setVariable("DATEWISE_NO_INDEX", bypass);
    // Twice: building the index, then answering from it.
    for (int run = 0; run < 2; ++run) {
      // The limit is set in a child so the test process keeps its own. The child's exit status of
      // 0 carries its checks.
      EXPECT_EQ(testsupport::inChild([&] {
                  const rlimit low{128, 128};
                  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
                  EXPECT_EQ(query(utc("20250110T000000"), utc("20250111T000000")).size(),
                            std::size_t{kCollections});
                }),
                0)
          << "index bypassed: " << bypass << ", run " << run;
    }
  }
}

TEST(IcsStoreDirectory, DefaultDirectory) {
  struct Case {
    const char* store;
    const char* data;
    const char* expected;
  } cases[] = {
      {"/s", "/d", "/s"},
      {"", "/d", "/d/datewise"},
      {nullptr, "", "/h/.local/share/datewise"},
      {nullptr, nullptr, "/h/.local/share/datewise"},
  };
  // A non-empty DATEWISE_STORE wins. An empty one falls back to XDG_DATA_HOME/datewise, and an
  // empty or unset XDG_DATA_HOME falls back to HOME/.local/share/datewise.
  for (const auto& c : cases) {
    // Each case's world holds only these variables, with HOME set to /h.
    std::map<std::string, std::string> variables = {{"HOME", "/h"}};
    if (c.store) variables["DATEWISE_STORE"] = c.store;
    if (c.data) variables["XDG_DATA_HOME"] = c.data;
    EXPECT_EQ(defaultStoreDirectory(*isolatedEnv(variables)), c.expected) << c.expected;
  }
}

}  // namespace
}  // namespace calendar
