// Calendar files as real calendar programs and servers write them, each read
// as its makers and RFC 5545 mean it, in several zones of the process.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "testing/StoreFixture.h"

namespace calendar {
namespace {

// One occurrence as the test compares it. Start and end are seconds since the epoch, and the test
// checks them with exact equality. For a timed occurrence `localDay` stays 0.
struct Occurrence {
  std::string title;
  double start;
  double end;
  // An all-day occurrence: that day (yyyymmdd), midnight to midnight where
  // the process is; start and end are then worked out per zone.
  int localDay = 0;
};

// Midnight at the start of `yyyymmdd` in the process's zone.
double localMidnight(int yyyymmdd) {
  std::tm day{};
  day.tm_year = yyyymmdd / 10000 - 1900;
  day.tm_mon = yyyymmdd / 100 % 100 - 1;
  day.tm_mday = yyyymmdd % 100;
  // With -1, mktime decides for itself whether summer time is in force. For example, 20200417
  // gives tm_year 120, tm_mon 3 and tm_mday 17.
  day.tm_isdst = -1;
  return static_cast<double>(mktime(&day));
}

// One file, its query window and the occurrences expected from it, listed in the order the query
// must return them. The default checks each case in three process zones.
struct Case {
  const char* name;
  std::string file;  // the whole file
  double from, to;   // the window
  std::vector<Occurrence> expected;
  std::vector<const char*> zones = {"Europe/London", "Europe/Berlin", "America/New_York"};
};

// A calendar of `body` with the CRLF line ends producers write; unlike ics(),
// it leaves folded lines as they are.
std::string calendarFile(const std::string& body) {
  // `body` must already end in CRLF, because it is pasted directly before END:VCALENDAR.
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n" + body + "END:VCALENDAR\r\n";
}

std::vector<Case> cases() {
  // Builds a single unfolded line holding forty thousand MEMBER parameters.
  const std::string manyParameters = [] {
    // The parameters the iCalendar library is slowest to read.
    std::string line = "ATTENDEE;CN=Many";
    for (int i = 0; i < 40000; ++i) line += ";MEMBER=\"mailto:group@example.com\"";
    return line + ":mailto:many@example.com\r\n";
  }();
  // Twenty series that recur every second, half an hour long each.
  const std::string everySecond = [] {
    std::string body;
    for (int i = 0; i < 20; ++i) {
      const std::string n = std::to_string(i);
      // Pads single-digit indices so that each series starts on its own second. Series 3 starts at
      // 090003Z and series 12 at 090012Z.
      body += "BEGIN:VEVENT\r\nUID:s" + n + "\r\nDTSTART:20250101T0900" + (i < 10 ? "0" : "") + n +
              "Z\r\nDURATION:PT30M\r\nRRULE:FREQ=SECONDLY\r\nSUMMARY:S" + n + "\r\nEND:VEVENT\r\n";
    }
    return calendarFile(body);
  }();
  // Each gives its first 10,000 occurrences in the window: those that began
  // in the half hour before it, then the window's first seconds.
  const auto firstOfEverySecond = [](double from) {
    std::vector<std::string> titles;
    // Gives "S0" to "S19", matching each series' SUMMARY.
    for (int i = 0; i < 20; ++i) titles.push_back(std::string(1, 'S').append(std::to_string(i)));
    std::vector<Occurrence> out;
    // Orders the list by start second and then by series index. An occurrence that starts 1800 s
    // before `from` ends exactly at `from`, so it is not expected. The first expected occurrence
    // starts at from - 1799.
    for (int s = 0; s < 10000; ++s) {
      for (int i = 0; i < 20; ++i)
        out.push_back({titles[i], from - 1799 + s, from - 1799 + s + 1800});
    }
    return out;
  };
  // A series of two million hourly occurrences, each one minute long, from DTSTART to DTEND.
  const std::string hourly = calendarFile(
      "BEGIN:VEVENT\r\nUID:h\r\nDTSTART:19000101T000000Z\r\nDTEND:19000101T000100Z\r\n"
      "RRULE:FREQ=HOURLY;COUNT=2000000\r\nSUMMARY:Hourly\r\nEND:VEVENT\r\n");
  // Gives `n` occurrences one hour apart, starting at `from`, each 60 s long.
  const auto hours = [](double from, int n) {
    std::vector<Occurrence> out;
    for (int h = 0; h < n; ++h)
      out.push_back({"Hourly", from + h * 3600.0, from + h * 3600.0 + 60});
    return out;
  };
  // The start of occurrence number 1,999,999, counting from 0, which is the COUNT-th and last one.
  // The window from lastHour - 3600 to lastHour + 7200 holds the last two occurrences and an hour
  // past them in which nothing may appear.
  const double lastHour = utc("19000101T000000") + 1'999'999 * 3600.0;
  // Cases given this list are checked only with the process in Berlin.
  const std::vector<const char*> oneZone = {"Europe/Berlin"};
  // An event with no DTEND or DURATION is expected to end at its start. The all-day case gives 0
  // for start and end and sets `localDay` instead. For revisions of one override, the higher
  // SEQUENCE wins whatever the order of writing. When the SEQUENCE is equal, the one written last
  // wins.
  return {
      {"Outlook folds inside a UTF-8 character",
       calendarFile("BEGIN:VEVENT\r\nUID:o\r\nDTSTART:20240110T100000Z\r\n"
                    "SUMMARY;LANGUAGE=de-de:Abstimmung \xC3\r\n \xBC"
                    "ber Ma\xC3\x9Fnahmen\r\nEND:VEVENT\r\n"),
       utc("20240110T000000"),
       utc("20240111T000000"),
       {{"Abstimmung \xC3\xBC"
         "ber Ma\xC3\x9Fnahmen",
         utc("20240110T100000"), utc("20240110T100000")}}},
      {"an all-day series whose override names its day with a date-time",
       calendarFile(crlf("BEGIN:VEVENT\nUID:a\nDTSTART;VALUE=DATE:20200402\n"
                         "DTEND;VALUE=DATE:20200403\nRRULE:FREQ=WEEKLY;INTERVAL=2\nSUMMARY:Series\n"
                         "END:VEVENT\n"
                         "BEGIN:VEVENT\nUID:a\nRECURRENCE-ID:20200416T000000Z\n"
                         "DTSTART;VALUE=DATE:20200417\nDTEND;VALUE=DATE:20200418\nSUMMARY:Moved\n"
                         "END:VEVENT\n")),
       utc("20200413T120000"),
       utc("20200420T120000"),
       {{"Moved", 0, 0, 20200417}}},
      {"two revisions of one override",
       calendarFile(crlf("BEGIN:VEVENT\nUID:s\nDTSTART:20240101T090000Z\nRRULE:FREQ=DAILY\n"
                         "SUMMARY:Daily\nEND:VEVENT\n"
                         "BEGIN:VEVENT\nUID:s\nRECURRENCE-ID:20240102T090000Z\nSEQUENCE:2\n"
                         "DTSTART:20240102T100000Z\nSUMMARY:Second revision\nEND:VEVENT\n"
                         "BEGIN:VEVENT\nUID:s\nRECURRENCE-ID:20240102T090000Z\nSEQUENCE:1\n"
                         "DTSTART:20240102T110000Z\nSUMMARY:First revision\nEND:VEVENT\n"
                         "BEGIN:VEVENT\nUID:s\nRECURRENCE-ID:20240103T090000Z\n"
                         "DTSTART:20240103T120000Z\nSUMMARY:Written first\nEND:VEVENT\n"
                         "BEGIN:VEVENT\nUID:s\nRECURRENCE-ID:20240103T090000Z\n"
                         "DTSTART:20240103T130000Z\nSUMMARY:Written last\nEND:VEVENT\n")),
       utc("20240102T000000"),
       utc("20240104T000000"),
       {{"Second revision", utc("20240102T100000"), utc("20240102T100000")},
        {"Written last", utc("20240103T130000"), utc("20240103T130000")}}},
      {"a property with forty thousand parameters",
       calendarFile("BEGIN:VEVENT\r\nUID:p\r\nDTSTART:20240110T100000Z\r\nSUMMARY:Crowded\r\n" +
                    manyParameters + "END:VEVENT\r\n"),
       utc("20240110T000000"),
       utc("20240111T000000"),
       {{"Crowded", utc("20240110T100000"), utc("20240110T100000")}}},
      {"twenty series by the second, over a day", everySecond, utc("20260101T000000"),
       utc("20260102T000000"), firstOfEverySecond(utc("20260101T000000")), oneZone},
      {"twenty series by the second, over four years", everySecond, utc("20260101T000000"),
       utc("20300101T000000"), firstOfEverySecond(utc("20260101T000000")), oneZone},
      {"two million hours from 1900, a day of them", hourly, utc("20260101T000000"),
       utc("20260102T000000"), hours(utc("20260101T000000"), 24)},
      {"two million hours from 1900, the last of them", hourly, lastHour - 3600, lastHour + 7200,
       hours(lastHour - 3600, 2)},
      {"a counted rule the library steps, three centuries before its window",
       calendarFile("BEGIN:VEVENT\r\nUID:d\r\nDTSTART:17000101T090000Z\r\n"
                    "RRULE:FREQ=DAILY;COUNT=200000\r\nSUMMARY:Daily\r\nEND:VEVENT\r\n"),
       utc("20260101T000000"),
       utc("20260102T000000"),
       {{"Daily", utc("20260101T090000"), utc("20260101T090000")}}},
  };
}

class RealWorldFiles : public StoreFixture {};

TEST_F(RealWorldFiles, ReadAsTheirMakersMeanThem) {
  // Every case writes the same path, so each query sees only that case's file.
  for (const Case& c : cases()) {
    // Written once per case, then read again under every zone.
    write("calendars/c/file.ics", c.file);
    for (const char* zone : c.zones) {
      // tzset makes the new TZ take effect both for mktime in localMidnight and for the store's
      // reading of the file.
      setenv("TZ", zone, 1);
      tzset();
      // Copied for each zone, because all-day entries get their start and end worked out in that
      // zone.
      std::vector<Occurrence> expected = c.expected;
      for (Occurrence& o : expected) {
        if (o.localDay == 0) continue;
        // For 20200417, Berlin (+2 in April) gives 2020-04-16 22:00 UTC, and New York (-4) gives
        // 2020-04-17 04:00 UTC.
        o.start = localMidnight(o.localDay);
        o.end = localMidnight(o.localDay) + 86400;  // no change of offset on these days
      }
      std::vector<Occurrence> got;
      // The comparison below goes index by index, so the query's order must match the expected
      // order. An event with no title reads as "".
      for (const Event& e : query(c.from, c.to)) {
        got.push_back({e.title.value_or(""), *e.startDate, *e.endDate});
      }
      // Stops the test on a count mismatch, so the loop below never reads past the end of
      // `expected`.
      ASSERT_EQ(got.size(), expected.size()) << c.name << " in " << zone;
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].title, expected[i].title) << c.name << " in " << zone;
        EXPECT_EQ(got[i].start, expected[i].start) << c.name << " in " << zone;
        EXPECT_EQ(got[i].end, expected[i].end) << c.name << " in " << zone;
      }
    }
  }
}

}  // namespace
}  // namespace calendar
