// Times in named zones as the calendars people receive write them: zone names
// of other systems, definitions that do not cover a date, and wall-clock
// times that a change of offset skips or repeats.
#include <stdlib.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "calendar/index/IndexCache.h"
#include "calendar/store/Pipeline.h"
#include "testing/StoreFixture.h"

namespace calendar {
namespace {

// A definition that begins in October 2018, as some writers cut zones down
// to the years they think matter.
std::string since2018(const std::string& tzid) {
  return "BEGIN:VTIMEZONE\nTZID:" + tzid +
         "\n"
         "BEGIN:STANDARD\nTZOFFSETFROM:+0200\nTZOFFSETTO:+0100\nTZNAME:CET\n"
         "DTSTART:20181028T030000\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\nEND:STANDARD\n"
         "BEGIN:DAYLIGHT\nTZOFFSETFROM:+0100\nTZOFFSETTO:+0200\nTZNAME:CEST\n"
         "DTSTART:20190331T020000\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\nEND:DAYLIGHT\n"
         "END:VTIMEZONE\n";
}

// Pacific time under the name Outlook uses, with a TZID that does not match
// the name its events use.
const char* const kMisnamedPacific =
    "BEGIN:VTIMEZONE\nTZID:Pacific Standard Time:\n"
    "BEGIN:STANDARD\nDTSTART:16010101T020000\nTZOFFSETFROM:-0700\nTZOFFSETTO:-0800\n"
    "RRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=1SU;BYMONTH=11\nEND:STANDARD\n"
    "BEGIN:DAYLIGHT\nDTSTART:16010101T020000\nTZOFFSETFROM:-0800\nTZOFFSETTO:-0700\n"
    "RRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=2SU;BYMONTH=3\nEND:DAYLIGHT\n"
    "END:VTIMEZONE\n";

// "YYYYMMDDTHHMMSS" of an instant, in UTC, so that a failure reads as a time.
std::string stamp(std::optional<double> instant) {
  if (!instant) return "none";
  const std::time_t t = static_cast<std::time_t>(*instant);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &tm);
  return text;
}

class Zones : public StoreFixture {
 protected:
  // The events of a store holding `text` alone, read with the process in
  // `zone`.
  std::vector<Event> read(const std::string& text, const char* zone, double from, double to) {
    setenv("TZ", zone, 1);
    tzset();
    write("calendars/a/b.ics", text);
    return query(from, to);
  }

  // The starts, as stamps, of January 2025's events in a query through an
  // index kept in `options`, in the order the query gives them.
  std::vector<std::string> startsThroughIndex(const IndexOptions& options) {
    ZoneCache zones;
    const std::string store = absolutePath(root());
    auto index = openIndex(store, options);
    EXPECT_TRUE(index);
    if (!index) return {};
    const auto events = queryStore(
        env(), store, Window{utc("20250101T000000"), utc("20250201T000000")}, *index, zones);
    index->finish();
    std::vector<std::string> starts;
    for (const Event& e : events) starts.push_back(stamp(e.startDate));
    return starts;
  }
};

// Each case is read with the process in Berlin and in New York: a time in a
// named zone must not depend on the process's zone.
TEST_F(Zones, NamedZonesWhateverTheProcessZone) {
  struct Case {
    const char* name;
    std::string zones;  // VTIMEZONEs of the file
    std::string times;  // DTSTART and DTEND
    const char* start;  // expected, UTC
    const char* end;
  } cases[] = {
      {"windows name, definition misnamed", kMisnamedPacific,
       "DTSTART;TZID=Pacific Standard Time:20230105T100000\n"
       "DTEND;TZID=Pacific Standard Time:20230105T110000\n",
       "20230105T180000", "20230105T190000"},
      {"windows name in summer, no definition", "",
       "DTSTART;TZID=W. Europe Standard Time:20230705T100000\n", "20230705T080000",
       "20230705T080000"},
      {"windows name whose zone has an older name", "",
       "DTSTART;TZID=India Standard Time:20230705T100000\n", "20230705T043000", "20230705T043000"},
      {"vendor prefix before an IANA name", "",
       "DTSTART;TZID=/mozilla.org/20070129_1/America/New_York:20230105T100000\n", "20230105T150000",
       "20230105T150000"},
      {"IANA definition that starts later", since2018("Europe/Berlin"),
       "DTSTART;TZID=Europe/Berlin:20161203T140000\n"
       "DTEND;TZID=Europe/Berlin:20161203T150000\n",
       "20161203T130000", "20161203T140000"},
      {"IANA definition that starts later, summer", since2018("Europe/Berlin"),
       "DTSTART;TZID=Europe/Berlin:20160701T140000\n", "20160701T120000", "20160701T120000"},
      {"IANA definition where it covers the date", since2018("Europe/Berlin"),
       "DTSTART;TZID=Europe/Berlin:20190701T140000\n", "20190701T120000", "20190701T120000"},
      {"prefixed IANA definition that starts later",
       since2018("/citadel.org/20190914_1/Europe/Berlin"),
       "DTSTART;TZID=/citadel.org/20190914_1/Europe/Berlin:20160701T140000\n", "20160701T120000",
       "20160701T120000"},
      // Only a name the zone database knows says what came before.
      {"own definition that starts later", since2018("Office"),
       "DTSTART;TZID=Office:20161203T140000\n", "20161203T120000", "20161203T120000"},
      {"skipped time, system zone", "", "DTSTART;TZID=America/New_York:20070311T023000\n",
       "20070311T073000", "20070311T073000"},
      {"repeated time, system zone", "", "DTSTART;TZID=America/New_York:20071104T013000\n",
       "20071104T053000", "20071104T053000"},
      {"skipped time, file zone", kNewYork, "DTSTART;TZID=America/New_York:20070311T023000\n",
       "20070311T073000", "20070311T073000"},
      {"repeated time, file zone", kNewYork, "DTSTART;TZID=America/New_York:20071104T013000\n",
       "20071104T053000", "20071104T053000"},
      {"just before and after the skip", kNewYork,
       "DTSTART;TZID=America/New_York:20070311T015959\n"
       "DTEND;TZID=America/New_York:20070311T030000\n",
       "20070311T065959", "20070311T070000"},
      {"end in the repeated hour", kNewYork,
       "DTSTART;TZID=America/New_York:20071104T003000\n"
       "DTEND;TZID=America/New_York:20071104T014500\n",
       "20071104T043000", "20071104T054500"},
      {"skipped time in Berlin, file zone", kBerlin, "DTSTART;TZID=Europe/Berlin:20250330T023000\n",
       "20250330T013000", "20250330T013000"},
      {"repeated time in Berlin, system zone", "", "DTSTART;TZID=Europe/Berlin:20251026T023000\n",
       "20251026T003000", "20251026T003000"},
      // KDE writes a zone of a fixed offset under its name, with an empty
      // definition.
      {"fixed offset, empty definition", "BEGIN:VTIMEZONE\nTZID:UTC+05:30\nEND:VTIMEZONE\n",
       "DTSTART;TZID=\"UTC+05:30\":20250603T150000\n"
       "DTEND;TZID=\"UTC+05:30\":20250603T160000\n",
       "20250603T093000", "20250603T103000"},
      {"fixed offset west, no definition", "", "DTSTART;TZID=UTC-08:00:20250101T230000\n",
       "20250102T070000", "20250102T070000"},
      {"fixed offset in hours", "", "DTSTART;TZID=UTC+03:20250101T120000\n", "20250101T090000",
       "20250101T090000"},
  };
  for (const Case& c : cases) {
    for (const char* process : {"Europe/Berlin", "America/New_York"}) {
      const auto events = read(ics(c.zones + vevent("UID:x\n" + c.times)), process,
                               utc(c.start) - 86400, utc(c.start) + 86400);
      ASSERT_EQ(events.size(), 1u) << c.name << " in " << process;
      EXPECT_EQ(stamp(events[0].startDate), c.start) << c.name << " in " << process;
      EXPECT_EQ(stamp(events[0].endDate), c.end) << c.name << " in " << process;
    }
  }
}

// The same rule for each occurrence of a series and for floating times, which
// the process's zone reads.
TEST_F(Zones, SkippedAndRepeatedTimesInSeries) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<const char*> starts;  // expected, UTC
  } cases[] = {
      {"daily at a skipped time, file zone",
       ics(kNewYork + vevent("UID:d\nDTSTART;TZID=America/New_York:20070310T023000\n"
                             "RRULE:FREQ=DAILY;COUNT=3\n")),
       {"20070310T073000", "20070311T073000", "20070312T063000"}},
      {"daily at a repeated time, system zone",
       ics(vevent("UID:d\nDTSTART;TZID=America/New_York:20071103T013000\n"
                  "RRULE:FREQ=DAILY;COUNT=3\n")),
       {"20071103T053000", "20071104T053000", "20071105T063000"}},
      {"hourly through the repeated hour, system zone",
       ics(vevent("UID:h\nDTSTART;TZID=America/New_York:20071104T003000\n"
                  "RRULE:FREQ=HOURLY;COUNT=3\n")),
       {"20071104T043000", "20071104T053000", "20071104T073000"}},
      {"monthly by the library's rules at a skipped time",
       ics(kNewYork + vevent("UID:m\nDTSTART;TZID=America/New_York:20070211T023000\n"
                             "RRULE:FREQ=MONTHLY;BYMONTHDAY=11;BYSETPOS=1;COUNT=2\n")),
       {"20070211T073000", "20070311T073000"}},
      {"floating, skipped and repeated",
       ics(vevent("UID:f\nDTSTART:20070311T023000\n") + vevent("UID:g\nDTSTART:20071104T013000\n")),
       {"20070311T073000", "20071104T053000"}},
  };
  for (const Case& c : cases) {
    const auto events =
        read(c.text, "America/New_York", utc("20070101T000000"), utc("20080101T000000"));
    std::vector<std::string> starts;
    for (const Event& e : events) starts.push_back(stamp(e.startDate));
    EXPECT_EQ(starts, std::vector<std::string>(c.starts.begin(), c.starts.end())) << c.name;
  }
}

// A query answered from a file's stored digest reads each time in the zone
// its TZID names, as the query that read the file did, however many zones
// the file defines.
TEST_F(Zones, StoredDigestsKeepEachZoneOfTheFile) {
  write("calendars/a/b.ics", ics(kNewYork + std::string(kBerlin) +
                                 vevent("UID:x\nDTSTART;TZID=America/New_York:20250106T100000\n"
                                        "RRULE:FREQ=DAILY;COUNT=2\n") +
                                 vevent("UID:y\nDTSTART;TZID=Europe/Berlin:20250106T100000\n"
                                        "RRULE:FREQ=DAILY;COUNT=2\n")));
  IndexOptions options;
  options.cacheDirectory = root() + "/index";
  options.racySeconds = 0;  // the second query takes the stored digest
  const std::vector<std::string> expected = {"20250106T090000", "20250106T150000",
                                             "20250107T090000", "20250107T150000"};
  for (const char* query : {"reading the file", "from the stored digest"}) {
    EXPECT_EQ(startsThroughIndex(options), expected) << query;
  }
}

// An offset of a day or more is no offset: the library reads -4751 as 47
// hours but writes it back as -2351, and a file the index keeps as the
// library's text of it (one whose structure is irregular) must answer the
// same from its stored digest as when it was read. With its observances'
// start and offset unreadable, the definition defines nothing, and its TZID
// is read as the system's zone.
TEST_F(Zones, ImpossibleOffsetsReadTheSameFromTheStoredDigest) {
  const std::string broken =
      "BEGIN:VTIMEZONE\nTZID:America/New_York\n"
      "BEGIN:DAYLIGHT\nTZOFFSETFROM:-0500\nTZOFFSETTO:-0400\nDTSTART:19w00308T020000\n"
      "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\nEND:DAYLIGHT\n"
      "BEGIN:STANDARD\nTZOFFSETFROM:-0400\nTZOFFSETTO:-4751\nDTSTART:19701101T020000\n"
      "RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\nEND:STANDARD\n"
      "END:VTIMEZONE\n";
  write("calendars/a/regular.ics",
        ics(broken + vevent("UID:x\nDTSTART;TZID=America/New_York:20250106T100000\n"
                            "RRULE:FREQ=DAILY;COUNT=2\n")));
  // A stray END makes the file irregular.
  write("calendars/a/irregular.ics",
        ics(broken +
            vevent("UID:y\nDTSTART;TZID=America/New_York:20250106T110000\n"
                   "RRULE:FREQ=DAILY;COUNT=2\n") +
            "END:VTODO\n"));
  IndexOptions options;
  options.cacheDirectory = root() + "/index";
  options.racySeconds = 0;  // the second query takes the stored digests
  const std::vector<std::string> expected = {"20250106T150000", "20250106T160000",
                                             "20250107T150000", "20250107T160000"};
  for (const char* query : {"reading the files", "from the stored digests"}) {
    std::vector<std::string> starts = startsThroughIndex(options);
    std::sort(starts.begin(), starts.end());  // files come in no set order
    EXPECT_EQ(starts, expected) << query;
  }
}

// The C library's reading of the zone database, a second implementation: the
// offsets in force around `local` (a wall-clock time read as UTC), as spans
// of constant offset in time order.
struct Span {
  long long from, to, offset;  // [from, to)
};
std::vector<Span> spansAround(long long local) {
  const auto offset = [](long long t) {
    const time_t at = static_cast<time_t>(t);
    std::tm tm{};
    localtime_r(&at, &tm);
    return static_cast<long long>(tm.tm_gmtoff);
  };
  std::vector<Span> spans;
  const long long first = local - 2 * 86400, last = local + 2 * 86400;
  spans.push_back({first, first, offset(first)});
  for (long long t = first; t < last; t += 900) {
    if (offset(t + 900) == spans.back().offset) continue;
    long long lo = t, hi = t + 900;  // offset(lo) is the span's, offset(hi) is not
    while (hi - lo > 1) {
      const long long mid = lo + (hi - lo) / 2;
      (offset(mid) == spans.back().offset ? lo : hi) = mid;
    }
    spans.back().to = hi;
    spans.push_back({hi, hi, offset(hi)});
  }
  spans.back().to = last;
  return spans;
}

// Where RFC 5545 puts `local`: its first occurrence, or, when a change skips
// it, the reading with the offset before the change.
long long expectedInstant(long long local) {
  const std::vector<Span> spans = spansAround(local);
  for (const Span& s : spans) {
    if (local - s.offset >= s.from && local - s.offset < s.to) return local - s.offset;
  }
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (local - spans[i].offset < spans[i].from) return local - spans[i - 1].offset;
  }
  return local - spans.back().offset;
}

icaltimetype wallAt(long long local) {
  const time_t at = static_cast<time_t>(local);
  std::tm tm{};
  gmtime_r(&at, &tm);
  icaltimetype t = icaltime_null_time();
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  return t;
}

// Every quarter of an hour around each change of offset in 2011, in zones
// whose changes are unusual: half an hour (Lord Howe), a standard time in
// summer (Dublin), a whole day skipped (Apia), and the zones of the cases
// above. The zone comes from the system's database, and, for the process's
// own zone, as floating times.
TEST(ZoneConversions, AgreeWithTheCLibrary) {
  const char* const processZone = getenv("TZ");
  const std::string restore = processZone != nullptr ? processZone : "";
  for (const char* name : {"Australia/Lord_Howe", "Europe/Dublin", "Pacific/Apia",
                           "America/New_York", "Europe/Berlin", "Australia/Sydney"}) {
    setenv("TZ", name, 1);
    tzset();
    icaltimezone* zone = icaltimezone_get_builtin_timezone(name);
    ASSERT_NE(zone, nullptr) << name;
    const long long year = utc("20110101T000000");
    int checked = 0;
    for (long long day = year; day < year + 365 * 86400; day += 2 * 86400) {
      const std::vector<Span> spans = spansAround(day);
      if (spans.size() < 2) continue;
      for (long long local = day - 86400; local < day + 86400; local += 900) {
        const icaltimetype wall = wallAt(local);
        const double expected = static_cast<double>(expectedInstant(local));
        ASSERT_EQ(instantOf(wall, Zone{zone, false}), expected) << name << " " << local;
        ASSERT_EQ(instantOf(wall, Zone{}), expected) << name << " floating " << local;
        const icaltimetype back = wallOf(expected, Zone{zone, false}, false);
        ASSERT_EQ(icaltime_compare(back, wallOf(expected, Zone{}, false)), 0) << name << local;
        ++checked;
      }
    }
    EXPECT_GT(checked, 0) << name;
  }
  restore.empty() ? unsetenv("TZ") : setenv("TZ", restore.c_str(), 1);
  tzset();
}

}  // namespace
}  // namespace calendar

namespace calendar {
namespace {

// The US rules before and after 2007, each ending with UNTIL, and a change
// listed by RDATE: the shapes of definitions that carry their history.
const char* const kUsHistory =
    "BEGIN:VTIMEZONE\nTZID:US/Eastern-history\n"
    "BEGIN:DAYLIGHT\nTZOFFSETFROM:-0500\nTZOFFSETTO:-0400\n"
    "DTSTART:19870405T020000\nRRULE:FREQ=YEARLY;BYMONTH=4;BYDAY=1SU;UNTIL=20060402T070000Z\n"
    "END:DAYLIGHT\n"
    "BEGIN:STANDARD\nTZOFFSETFROM:-0400\nTZOFFSETTO:-0500\n"
    "DTSTART:19671029T020000\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU;UNTIL=20061029T060000Z\n"
    "END:STANDARD\n"
    "BEGIN:DAYLIGHT\nTZOFFSETFROM:-0500\nTZOFFSETTO:-0400\n"
    "DTSTART:20070311T020000\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\nEND:DAYLIGHT\n"
    "BEGIN:STANDARD\nTZOFFSETFROM:-0400\nTZOFFSETTO:-0500\n"
    "DTSTART:20071104T020000\nRRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\nEND:STANDARD\n"
    "BEGIN:DAYLIGHT\nTZOFFSETFROM:-0500\nTZOFFSETTO:-0400\n"
    "DTSTART:19740106T020000\nRDATE:19750223T020000\nEND:DAYLIGHT\n"
    "END:VTIMEZONE\n";

// Sydney: summer time across the turn of the year.
const char* const kSydney =
    "BEGIN:VTIMEZONE\nTZID:Australia/Sydney\n"
    "BEGIN:STANDARD\nTZOFFSETFROM:+1100\nTZOFFSETTO:+1000\n"
    "DTSTART:20080406T030000\nRRULE:FREQ=YEARLY;BYMONTH=4;BYDAY=1SU\nEND:STANDARD\n"
    "BEGIN:DAYLIGHT\nTZOFFSETFROM:+1000\nTZOFFSETTO:+1100\n"
    "DTSTART:20081005T020000\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=1SU\nEND:DAYLIGHT\n"
    "END:VTIMEZONE\n";

// The offsets the zone cache works out from a definition's rules agree with
// the iCalendar library's own expansion of it, at every quarter hour around
// each change and at a day and a bit's steps in between, from before the
// first change to past the table's horizon.
TEST(ZoneTables, AgreeWithTheLibrarysExpansion) {
  const std::string definitions[] = {
      kBerlin, kNewYork, kMisnamedPacific, since2018("Europe/Paris"), kUsHistory, kSydney};
  for (const std::string& text : definitions) {
    ZoneCache zones;
    icalcomponent* parsed = icalparser_parse_string(text.c_str());
    ASSERT_NE(parsed, nullptr);
    const std::string tzid =
        icalproperty_get_tzid(icalcomponent_get_first_property(parsed, ICAL_TZID_PROPERTY));
    const Zone tabled = zones.fromDefinition(tzid + "\n" + text, parsed);
    ASSERT_NE(tabled.table, nullptr) << tzid;
    Zone library = tabled;
    library.table = nullptr;
    std::vector<double> instants;
    for (const long long change : tabled.table->at) {
      for (long long t = change - 3 * 3600; t <= change + 3 * 3600; t += 900) {
        instants.push_back(static_cast<double>(t));
      }
    }
    for (double t = -200000000; t < 7400000000.0; t += 86400 + 4321) instants.push_back(t);
    for (const double t : instants) {
      const icaltimetype a = wallOf(t, tabled, false), b = wallOf(t, library, false);
      ASSERT_EQ(icaltime_as_ical_string(a), std::string(icaltime_as_ical_string(b)))
          << tzid << " at " << stamp(t);
      ASSERT_EQ(instantOf(a, tabled), instantOf(a, library)) << tzid << " wall " << stamp(t);
    }
    icalcomponent_free(parsed);
  }
}

}  // namespace
}  // namespace calendar
