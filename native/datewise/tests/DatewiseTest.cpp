/*
 * Checks the pure pieces of Datewise.h against fixed cases, and run against fakes. Every text
 * JsonWriter produces is parsed, re-serialised with common::jsonText and must match byte for byte,
 * so the writer's lines and the serialiser's lines cannot drift apart. firstLink is compared with
 * the ICU pattern for every code point. run gets a FakeCalendarStore, a RecordingOutputs and
 * counting lambdas for relaunch and openStore. The mode table shared with the end-to-end test
 * supplies the expected code and output for each mode.
 */
#include "Datewise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>

#include "common/JsonText.h"
#include "testing/FakeCalendarStore.h"

namespace datewise {
namespace {

using calendar::Calendar;
using calendar::CalendarKind;
using calendar::Event;
using calendar::EventStatus;
using calendar::Participant;
using calendar::ParticipantStatus;
using calendar::ParticipantType;
using nlohmann::json;

// Compiled once on first use and kept for the process's life, since each compile builds ICU's
// character-class tables.
const icu::RegexPattern& linkRe() {
  static auto& pattern = *compileLinkRe().release();
  return pattern;
}

// Defaults are type 1 and status 2. The status-word cases show status 2 as accepted, and the
// attendee cases keep type 1 while dropping types 2, 3, 4 and 9.
Participant person(std::string url, std::int64_t type = 1, std::int64_t status = 2,
                   bool me = false) {
  Participant p;
  p.url = std::move(url);
  p.participantType = ParticipantType{type};
  p.participantStatus = ParticipantStatus{status};
  p.isCurrentUser = me;
  return p;
}

using FakeStore = testsupport::FakeCalendarStore;

// The value of a text the writer gave, which must be byte for byte what the
// serialiser of every other line writes for that value.
json parsedExactly(std::optional<std::string> text) {
  // A missing text records a failure and yields JSON null, so the caller's comparisons fail
  // instead of the test dereferencing nothing.
  if (!text) {
    ADD_FAILURE() << "no text";
    return nullptr;
  }
  json value = json::parse(*text);
  // Parsing alone would accept any spacing or escaping. Comparing the re-serialised value with the
  // raw text pins the exact bytes, such as "\/" for each solidus and keys in byte order.
  EXPECT_EQ(common::jsonText(value), *text);
  return value;
}

json personDict(const Participant& participant) {
  JsonWriter out;
  writePerson(out, participant);
  return parsedExactly(std::move(out).text());
}

// A left-out event must also have written nothing, so its text is the empty string, not nothing.
std::optional<json> eventDict(const Event& event) {
  JsonWriter out;
  if (!writeEvent(out, event)) {
    EXPECT_EQ(std::move(out).text(), "") << "a left-out event writes nothing";
    return std::nullopt;
  }
  return parsedExactly(std::move(out).text());
}

json eventsInWindow(calendar::CalendarStore& store, double fromMs, double toMs) {
  std::optional<std::string> line = eventsLine(store, fromMs, toMs);
  // The line must end in a line feed. It is removed before the byte comparison because jsonText of
  // the value has none.
  if (!line || !line->ends_with('\n')) {
    ADD_FAILURE() << "no line";
    return nullptr;
  }
  line->pop_back();
  json value = parsedExactly(std::move(line));
  EXPECT_EQ(value["status"], "granted");
  return value["events"];
}

// ---- the event record

Event baseEvent() {
  Event e;
  e.calendarItemIdentifier = "item-1";
  // 1700000000.5 seconds gives start 1700000000500 ms, and the id joins the identifier and that
  // start as item-1@1700000000500.
  e.startDate = 1700000000.5;
  e.endDate = 1700003600.0;
  e.title = "Standup";
  e.calendar = Calendar{"Work", CalendarKind{1}, true};
  return e;
}

TEST(EventDict, FullRecordOfAPlainEvent) {
  // The whole record is compared, so organizer, location and joinUrl must be missing when the
  // event sets none of them.
  EXPECT_EQ(*eventDict(baseEvent()), json::parse(R"({
    "id": "item-1@1700000000500", "title": "Standup", "start": 1700000000500,
    "end": 1700003600000, "allDay": false, "calendar": "Work", "calendarKind": "caldav",
    "writable": true, "attendees": []})"));
}

// change edits a fresh baseEvent. Only the keys in expected are checked, and absent lists keys
// that must not appear.
struct EventCase {
  const char* name;
  std::function<void(Event&)> change;
  // The keys the record must hold with these values, or "null" when the
  // event is left out.
  const char* expected;
  std::vector<std::string> absent = {};
};

const EventCase eventCases[] = {
    {"canceled with the user accepting",
     [](Event& e) {
       // Status 3 leaves the event out even though the user's own entry accepts.
       e.status = EventStatus{3};
       e.attendees = {{person("mailto:me@x", 1, 2, true)}};
     },
     "null"},
    {"confirmed and tentative are kept", [](Event& e) { e.status = EventStatus{2}; },
     R"({"title": "Standup"})"},
    {"first user entry declined",
     [](Event& e) {
       // The user's entry is not first among the attendees yet still decides; its type 0 does not
       // stop the decline from counting.
       e.attendees = {{person("mailto:a@x"), person("mailto:me@x", 0, 3, true)}};
     },
     "null"},
    {"user accepted first, declined later",
     [](Event& e) {
       // Only the user's first entry decides: accepted first keeps the event, and both entries are
       // still listed with their own statuses.
       e.attendees = {{person("mailto:me@x", 1, 2, true), person("mailto:me@x", 1, 3, true)}};
     },
     R"({"attendees": [{"me": true, "status": "accepted", "email": "me@x"},
                       {"me": true, "status": "declined", "email": "me@x"}]})"},
    {"user declined only as a room",
     [](Event& e) { e.attendees = {{person("mailto:me@x", 2, 3, true)}}; }, R"({"attendees": []})"},
    {"rooms, resources, groups and unknown types dropped; undetermined kept",
     [](Event& e) {
       // Types 2, 3, 4 and 9 are dropped. Types 0 and 1 are kept, with status 4 written as
       // tentative and status 1 as pending, in input order.
       e.attendees = {{person("mailto:r@x", 2), person("mailto:s@x", 3), person("mailto:g@x", 4),
                       person("mailto:n@x", 9), person("mailto:u@x", 0, 4),
                       person("mailto:p@x", 1, 1)}};
     },
     R"({"attendees": [{"me": false, "status": "tentative", "email": "u@x"},
                       {"me": false, "status": "pending", "email": "p@x"}]})"},
    {"user tentative is listed with me true",
     [](Event& e) { e.attendees = {{person("mailto:me@x", 1, 4, true)}}; },
     R"({"attendees": [{"me": true, "status": "tentative", "email": "me@x"}]})"},
    {"no start date", [](Event& e) { e.startDate.reset(); }, R"({"start": 0, "id": "item-1@0"})"},
    {"no end date", [](Event& e) { e.endDate.reset(); }, R"({"end": 0})"},
    {"half a millisecond after the epoch", [](Event& e) { e.startDate = 0.0005; },
     R"({"start": 0, "id": "item-1@0"})"},
    {"one and a half milliseconds before the epoch", [](Event& e) { e.startDate = -0.0015; },
     R"({"start": -1, "id": "item-1@-1"})"},
    {"NaN start counts as 0", [](Event& e) { e.startDate = std::nan(""); }, R"({"start": 0})"},
    {"infinite dates clamp to the int64 range",
     [](Event& e) {
       // HUGE_VAL is infinity. millisecondsOf clamps it to INT64_MAX and its negative to
       // INT64_MIN, and the id carries the clamped start.
       e.startDate = HUGE_VAL;
       e.endDate = -HUGE_VAL;
     },
     R"({"start": 9223372036854775807, "end": -9223372036854775808,
         "id": "item-1@9223372036854775807"})"},
    {"event identifier preferred", [](Event& e) { e.eventIdentifier = "uid-7"; },
     R"({"id": "uid-7@1700000000500"})"},
    {"all-day flag", [](Event& e) { e.isAllDay = true; }, R"({"allDay": true})"},
    {"title of spaces and line breaks", [](Event& e) { e.title = " \n\r\t "; }, R"({"title": ""})"},
    {"title trimmed of Unicode white space, inner kept",
     [](Event& e) { e.title = "\u00a0\u2003Team  sync\u2028\u0085"; },
     R"({"title": "Team  sync"})"},
    {"no title", [](Event& e) { e.title.reset(); }, R"({"title": ""})"},
    {"empty location left out", [](Event& e) { e.location = ""; }, "{}", {"location"}},
    {"location of spaces kept unchanged", [](Event& e) { e.location = "   "; },
     R"({"location": "   "})"},
    {"URL link wins",
     [](Event& e) {
       // All three fields hold a link, and the url's is taken, so the url is searched before the
       // location and the notes.
       e.url = "https://meet.example/a";
       e.location = "https://loc.example/b";
       e.notes = "https://notes.example/c";
     },
     R"({"joinUrl": "https://meet.example/a"})"},
    {"http URL passed over for the location",
     [](Event& e) {
       // An http link does not match, so the search moves on and finds the https link inside the
       // location's text.
       e.url = "http://meet.example/a";
       e.location = "Room 1, https://loc.example/b";
     },
     R"({"joinUrl": "https://loc.example/b"})"},
    {"first of two links in the notes",
     [](Event& e) {
       // The location holds no link, so the notes are searched, and only their first match is
       // taken.
       e.location = "Room 1";
       e.notes = "Join https://one.example/x or https://two.example/y";
     },
     R"({"joinUrl": "https://one.example/x"})"},
    {"link ends before a closing parenthesis", [](Event& e) { e.notes = "(https://a.example/x)"; },
     R"({"joinUrl": "https://a.example/x"})"},
    {"link ends before a closing bracket", [](Event& e) { e.notes = "[https://a.example/x]"; },
     R"({"joinUrl": "https://a.example/x"})"},
    {"link between angle brackets", [](Event& e) { e.notes = "<https://a.example/x>"; },
     R"({"joinUrl": "https://a.example/x"})"},
    {"link ends before quotes and white space",
     [](Event& e) { e.notes = "\"https://a.example/x\" 'https://b'"; },
     R"({"joinUrl": "https://a.example/x"})"},
    {"link ends at a no-break space", [](Event& e) { e.notes = "https://a.example/x\u00a0next"; },
     R"({"joinUrl": "https://a.example/x"})"},
    {"link keeps a following full stop and comma",
     [](Event& e) { e.notes = "See https://a.example/x., then"; },
     R"({"joinUrl": "https://a.example/x.,"})"},
    {"capital scheme is no link",
     [](Event& e) { e.notes = "HTTPS://a.example/x"; },
     "{}",
     {"joinUrl"}},
    {"bare scheme skipped, search goes on",
     [](Event& e) { e.notes = "https:// and https://b.example"; },
     R"({"joinUrl": "https://b.example"})"},
    {"bare scheme at the end is no link", [](Event& e) { e.url = "https://"; }, "{}", {"joinUrl"}},
    {"link with non-ASCII characters",
     [](Event& e) { e.location = "https://ex.example/caf\u00e9\U0001F600 x"; },
     R"({"joinUrl": "https://ex.example/caf\u00e9\ud83d\ude00"})"},
    {"no calendar", [](Event& e) { e.calendar.reset(); },
     R"({"calendar": "", "calendarKind": "unknown", "writable": false})"},
    {"calendar of an unknown type",
     [](Event& e) {
       // Type 7 has no word and gives unknown; the writable flag is copied as given.
       e.calendar = Calendar{"Birthdays", CalendarKind{7}, false};
     },
     R"({"calendar": "Birthdays", "calendarKind": "unknown", "writable": false})"},
    {"organizer reported whatever its type",
     [](Event& e) {
       // Type 2 would drop this participant as an attendee, but the organizer is written anyway.
       // Status 0 reads pending, and the address is lower-cased.
       e.organizer = person("mailto:Boss@X", 2, 0);
       e.organizer->name = "Boss";
     },
     R"({"organizer": {"me": false, "status": "pending", "name": "Boss", "email": "boss@x"}})"},
    {"no organizer", [](Event&) {}, "{}", {"organizer", "location", "joinUrl"}},
};

// Each case starts from a fresh baseEvent, so no change leaks into the next case.
TEST(EventDict, Cases) {
  for (const EventCase& c : eventCases) {
    Event e = baseEvent();
    c.change(e);
    std::optional<json> record = eventDict(e);
    json expected = json::parse(c.expected);
    if (expected.is_null()) {
      // gtest evaluates the streamed message only on failure, so record->dump() runs only when a
      // record exists.
      EXPECT_FALSE(record) << c.name << ": " << record->dump();
      continue;
    }
    ASSERT_TRUE(record) << c.name;
    for (const auto& [key, value] : expected.items()) {
      // On a missing key, operator[] of the non-const record yields null, which fails against any
      // non-null expected value.
      EXPECT_EQ((*record)[key], value) << c.name << ": key " << key;
    }
    for (const std::string& key : c.absent) EXPECT_FALSE(record->contains(key)) << c.name << key;
  }
}

TEST(EventDict, CalendarKindWords) {
  // Kinds 0 to 4 have words. 5 and -1 stand for any other value and give unknown.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "local"},    {1, "caldav"},  {2, "exchange"}, {3, "subscription"},
      {4, "birthday"}, {5, "unknown"}, {-1, "unknown"},
  };
  for (const auto& [type, word] : cases) {
    Event e = baseEvent();
    e.calendar->type = CalendarKind{type};
    EXPECT_EQ((*eventDict(e))["calendarKind"], word) << type;
  }
}

// ---- the participant record

TEST(PersonDict, StatusWords) {
  // Only 2, 3 and 4 have their own words; every other value, negative included, reads pending.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "pending"}, {1, "pending"}, {2, "accepted"}, {3, "declined"}, {4, "tentative"},
      {5, "pending"}, {6, "pending"}, {7, "pending"},  {8, "pending"},  {-1, "pending"},
  };
  for (const auto& [status, word] : cases) {
    EXPECT_EQ(personDict(person("x:", 1, status))["status"], word) << status;
  }
}

TEST(PersonDict, NameAndMe) {
  // An empty name is left out like a missing one. A name with spaces is kept untrimmed, unlike a
  // title.
  struct Case {
    std::optional<std::string> name;
    bool me;
    const char* expected;
  } cases[] = {
      {std::nullopt, false, R"({"me": false, "status": "accepted"})"},
      {"", true, R"({"me": true, "status": "accepted"})"},
      {" Bob ", false, R"({"me": false, "status": "accepted", "name": " Bob "})"},
  };
  for (const Case& c : cases) {
    Participant p = person("urn:x", 1, 2, c.me);
    p.name = c.name;
    EXPECT_EQ(personDict(p), json::parse(c.expected)) << c.name.value_or("(absent)");
  }
}

TEST(EmailOf, Cases) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"mailto:Bob@Example.COM", "bob@example.com"},
      {"MAILTO:bob@example.com", "bob@example.com"},
      {"MailTo:bob@example.com", "bob@example.com"},
      {"https://example.com/bob", std::nullopt},
      {"urn:uuid:1234", std::nullopt},
      {"mailto:", std::nullopt},
      {"MAILTO:", std::nullopt},
      {"", std::nullopt},
      {"mail:bob", std::nullopt},
      {"mailto:bob%20smith@x.org", "bob smith@x.org"},
      {"mailto:%42ob@x.org", "bob@x.org"},
      {"mailto:Bob%2@x.org", "bob%2@x.org"},
      {"mailto:Bob%zz@x.org", "bob%zz@x.org"},
      {"mailto:Bob%", "bob%"},
      {"mailto:Bob%ff@x.org", "bob%ff@x.org"},  // decodes to bytes that are not UTF-8
      {"mailto:%C3%89@x.org", "\u00e9@x.org"},  // UTF-8 escapes, then lower-cased
      {"mailto:bob@x.org?subject=Hello%20There", "bob@x.org?subject=hello there"},
      {"mailto: bob@x.org ", " bob@x.org "},
      {"mailto:\u0130@x.org", "i\u0307@x.org"},  // full, locale-free lower-casing
      {"mailto:\u03a3A", "\u03c3a"},
      {"MA\u0130LTO:bob@x.org", std::nullopt},      // "i" and a combining dot: no scheme
      {"mailto:b\xffob@x.org", "b\ufffdob@x.org"},  // ill-formed bytes repaired
  };
  // emailOf takes the whole participant, so only the url varies here; person's defaults fill the
  // rest.
  for (const auto& [url, expected] : cases) {
    EXPECT_EQ(emailOf(person(url)), expected) << url;
  }
}

// ---- command-line pieces

TEST(ArgValue, Cases) {
  using Args = std::vector<std::string>;
  // Only an argument with the exact "--" name "=" prefix counts, and the first one wins. A value
  // in the next argument is not taken.
  struct Case {
    Args args;
    const char* name;
    std::optional<std::string> expected;
  } cases[] = {
      {{"dw", "--from-ms=12"}, "from-ms", "12"},
      {{"dw", "--from-ms="}, "from-ms", ""},
      {{"dw", "--from-ms=a=b"}, "from-ms", "a=b"},
      {{"dw", "--from-ms", "12"}, "from-ms", std::nullopt},
      {{"dw", "--from-ms=1", "--from-ms=9"}, "from-ms", "1"},
      {{"--from-ms=0", "--from-ms=9"}, "from-ms", "0"},  // argument 0 is scanned too
      {{"dw", "-from-ms=1", "--FROM-MS=1"}, "from-ms", std::nullopt},
      {{"dw", "--to-ms=5"}, "from-ms", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(argValue(c.args, c.name), c.expected) << ::testing::PrintToString(c.args);
  }
}

TEST(ReadNumber, AcceptedForms) {
  // Forms strtod takes in the C locale: signs, exponents, hexadecimal floats, a point at either
  // end, and infinities in either spelling.
  const std::pair<const char*, double> cases[] = {
      {"0", 0},
      {"1700000000000", 1700000000000},
      {"-5", -5},
      {"+5", 5},
      {"1e3", 1000},
      {"0x1p10", 1024},
      {"2.5", 2.5},
      {".5", 0.5},
      {"1.", 1},
      {"0X10", 16},
      {"-inf", -HUGE_VAL},
      {"Infinity", HUGE_VAL},
  };
  for (const auto& [text, value] : cases) {
    std::optional<double> n = readNumber(text);
    ASSERT_TRUE(n) << text;
    EXPECT_EQ(*n, value) << text;
  }
  // NaN is returned, not refused; comparing it with anything fails, which is how the caller's
  // order check turns it away.
  EXPECT_TRUE(std::isnan(readNumber("NaN").value_or(0)));
  EXPECT_TRUE(std::isnan(readNumber("nan").value_or(0)));
}

TEST(ReadNumber, RejectedForms) {
  // Leading white space is refused although strtod would skip it. Any byte left over also fails:
  // "infinit" stops after "inf", "1e" after "1", and "0x" after "0".
  for (const char* text : {"", " 1", "\t1", "\n1", "\v1", "\f1", "\r1", "1 ", "1\n", "1,000",
                           "1_000", "abc", "1e", "0x", "--1", "1.2.3", "5ms", "infinit"}) {
    EXPECT_FALSE(readNumber(text)) << '"' << text << '"';
  }
}

TEST(StatusWord, EveryState) {
  // Values 0 to 4 have words; 5, -1 and 7 stand for everything else.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "not-determined"}, {1, "restricted"}, {2, "denied"},   {3, "granted"},
      {4, "write-only"},     {5, "unknown"},    {-1, "unknown"}, {7, "unknown"},
  };
  for (const auto& [status, word] : cases) EXPECT_EQ(statusWord(status), word) << status;
}

TEST(Milliseconds, TruncationAndRange) {
  // Truncation is toward zero: 1.9999 s gives 1999 ms and -0.0009 s gives 0. 9.3e15 s is 9.3e18
  // ms, past INT64_MAX of about 9.22e18, so it clamps.
  const std::pair<double, std::int64_t> cases[] = {
      {1.9999, 1999},         {-1.9999, -1999},
      {-0.0009, 0},           {9e15, 9000000000000000000},
      {9.3e15, INT64_MAX},    {-9.3e15, INT64_MIN},
      {-HUGE_VAL, INT64_MIN},
  };
  for (const auto& [seconds, ms] : cases) EXPECT_EQ(millisecondsOf(seconds), ms) << seconds;
  EXPECT_EQ(millisecondsOf(std::nan("")), 0);
}

TEST(EmitLine, CompactWithEscapedSolidusOrNothing) {
  // Each solidus of the URL is escaped. Byte 0xff alone is not UTF-8, so no line is produced at
  // all.
  EXPECT_EQ(emitLine(json{{"a", "https://x/y"}}), "{\"a\":\"https:\\/\\/x\\/y\"}\n");
  EXPECT_EQ(emitLine(json{{"a", "\xff"}}), std::nullopt);
}

// The link the pattern itself finds in `text`.
std::optional<std::string> linkByPattern(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  // fromUTF8 replaces ill-formed bytes with U+FFFD, which is the text the pattern sees when
  // firstLink hands broken input over.
  const icu::UnicodeString input =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
  std::unique_ptr<icu::RegexMatcher> matcher(linkRe().matcher(input, status));
  // No match gives nothing, the same as firstLink returns.
  if (!matcher->find(status)) return std::nullopt;
  std::string out;
  // group() with no number is the whole match, the link itself.
  matcher->group(status).toUTF8String(out);
  return out;
}

TEST(FirstLink, FindsWhatThePatternFinds) {
  // Every character after a link's first: the link goes on or ends where the
  // pattern says.
  for (UChar32 c = 0; c <= 0x10ffff; ++c) {
    // Surrogate code points have no well-formed UTF-8 form, so they are skipped here; the
    // ill-formed inputs are listed below.
    if (U_IS_SURROGATE(c)) continue;
    std::string text = "see https://a";
    icu::UnicodeString(c).toUTF8String(text);
    text += "b";
    // ASSERT_EQ stops at the first difference rather than reporting up to a million failures.
    ASSERT_EQ(firstLink(text), linkByPattern(text)) << "U+" << std::hex << c;
  }
  // Edge cases: empty text, bare schemes, a capital scheme, a link joined to a word and to another
  // link, and ill-formed bytes, where firstLink hands the text to the pattern.
  for (const std::string text : {"", "https://", "https:// https://x", "HTTPS://x", "xhttps://a.b",
                                 "https://\u2028x", "https://https://a", "http://a https://b>c",
                                 "https://a\xff"
                                 "b",
                                 "\xff https://a b", "https://\xc3",
                                 "https://a\xed\xa0\x80"
                                 "b"}) {
    EXPECT_EQ(firstLink(text), linkByPattern(text)) << text;
  }
}

TEST(JsonWriter, WritesWhatTheSerialiserWrites) {
  // The control text holds NUL and 0x7f. needsEscape covers only bytes below 0x20, so 0x7f stays
  // raw, matching the serialiser.
  const std::string texts[] = {
      "",
      "plain",
      "https://x/y?a=\"b\"&c=\\d",
      std::string("\0\x01\b\t\n\x0b\f\r\x1f\x7f", 11),
      "\u00e9\u4e2d\U0001f600 \u2028",
  };
  for (const std::string& text : texts) {
    JsonWriter out;
    // Mixes every writer call with empty nested containers, so commas are checked after each
    // opening and closing bracket; keys a and b are in byte order.
    out.beginObject().key("a").beginArray().string(text).integer(-9).boolean(true);
    out.beginObject().endObject().beginArray().endArray().endArray();
    out.key("b").integer(INT64_MIN).endObject();
    parsedExactly(std::move(out).text());
  }
  // Each of these fails isValidUtf8. The writer still finishes the array, but text() then gives
  // nothing, although the first string was well formed.
  for (const char* bad : {"\xff", "\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
    JsonWriter out;
    out.beginArray().string("fine").string(bad).endArray();
    EXPECT_EQ(std::move(out).text(), std::nullopt) << bad;
  }
}

// ---- the window query

Event startingAt(std::optional<double> start, std::string id) {
  // Sets eventIdentifier so the ids show the order directly, as identifier@start.
  Event e = baseEvent();
  e.startDate = start;
  e.eventIdentifier = id;
  return e;
}

std::vector<std::string> idsOf(const json& records) {
  std::vector<std::string> ids;
  for (const json& r : records) ids.push_back(r["id"].get<std::string>());
  return ids;
}

// Absent starts come first, as id@0, in their input order, then the rest ascend by start. b1 and
// b3 keep their input order around the left-out b2, so the sort is stable.
TEST(EventsInWindow, StableStartOrderWithAbsentStartsFirst) {
  FakeStore store;
  store.events = {startingAt(30, "c"),
                  startingAt(10, "a"),
                  startingAt(std::nullopt, "n1"),
                  startingAt(20, "b1"),
                  startingAt(20, "b2"),
                  startingAt(-60000000000.0, "old"),
                  startingAt(std::nullopt, "n2"),
                  startingAt(20, "b3")};
  store.events[4].status = EventStatus{3};  // left out between its equals
  store.events[4].endDate = 0;
  // The millisecond bounds reach the store in seconds: 1.5 ms as 0.0015 and 2500.25 ms as 2.50025.
  // The fake returns every event whatever the window, as the events at 10 to 30 seconds show.
  json records = eventsInWindow(store, 1.5, 2500.25);
  EXPECT_EQ(idsOf(records),
            (std::vector<std::string>{"n1@0", "n2@0", "old@-60000000000000", "a@10000", "b1@20000",
                                      "b3@20000", "c@30000"}));
  ASSERT_TRUE(store.asked);
  EXPECT_EQ(store.asked->startDate, 0.0015);
  EXPECT_EQ(store.asked->endDate, 2.50025);
}

TEST(EventsInWindow, EmptyWindow) {
  FakeStore store;
  // Infinite bounds pass through as infinite seconds; a store without events gives an empty array.
  EXPECT_EQ(eventsInWindow(store, -HUGE_VAL, HUGE_VAL), json::array());
  EXPECT_EQ(store.asked->startDate, -HUGE_VAL);
}

// ---- one run

class RecordingOutputs final : public Outputs {
 public:
  // emits counts only emitBytes calls, so the Emit test can tell that an unwritable object wrote
  // nothing.
  void emitBytes(std::string_view line) override {
    out += line;
    ++emits;
  }
  void printWord(std::string_view line) override { out += line; }
  void writeError(std::string_view text) override { err += text; }
  std::string out, err;
  int emits = 0;
};

struct RunResult {
  int code;
  std::string out, err;
  int requests, relaunches, storesOpened;
};

// Argument 0 is prepended as the process would have it. relaunch returns 42, a code run gives only
// by passing on what relaunch returns. openStore counts its calls and always returns the same
// fake.
RunResult runWith(std::vector<std::string> args, std::int64_t status, bool marker = false,
                  std::int64_t statusAfterRequest = calendar::fullAccess) {
  FakeStore store;
  store.status = status;
  store.statusAfterRequest = statusAfterRequest;
  store.events = {baseEvent()};
  RecordingOutputs outputs;
  int relaunches = 0, opened = 0;
  RunContext context;
  context.args = std::move(args);
  context.args.insert(context.args.begin(), "datewise");
  context.disclaimedMarker = marker;
  context.relaunch = [&] { return ++relaunches, 42; };
  context.openStore = [&]() -> calendar::CalendarStore& { return ++opened, store; };
  context.outputs = &outputs;
  int code = run(context);
  return {code, outputs.out, outputs.err, store.requests, relaunches, opened};
}

// baseEvent's line through a granted store, keys in byte order as JsonWriter requires.
const std::string grantedLine =
    R"({"events":[{"allDay":false,"attendees":[],"calendar":"Work","calendarKind":"caldav",)"
    R"("end":1700003600000,"id":"item-1@1700000000500","start":1700000000500,)"
    R"("title":"Standup","writable":true}],"status":"granted"})"
    "\n";

// The table the end-to-end test holds the built program to as well.
TEST(DatewiseRun, ModesAndOutcomes) {
  // DATEWISE_MODES_TABLE comes from the build. Parsing without exceptions yields a discarded value
  // on bad input, which the next line checks.
  std::ifstream in(DATEWISE_MODES_TABLE);
  const json table = json::parse(in, nullptr, false);
  ASSERT_FALSE(table.is_discarded()) << DATEWISE_MODES_TABLE;
  // Strings starting with "@" stand for the usage texts and the granted line, so the table need
  // not repeat them.
  const auto text = [](const json& value) {
    const std::string s = value.get<std::string>();
    if (s == "@general") return std::string(generalUsage);
    if (s == "@events") return std::string(eventsUsage);
    if (s == "@granted") return std::string(grantedLine);
    return s;
  };
  for (const json& c : table["cases"]) {
    const auto args = c["args"].get<std::vector<std::string>>();
    const std::int64_t status = c["status"].get<std::int64_t>();
    // With the marker: no relaunch, whatever the arguments.
    RunResult r = runWith(args, status, true);
    std::string name = ::testing::PrintToString(args) + " status " + std::to_string(status);
    // With the marker set, every mode opens the store exactly once and never requests.
    EXPECT_EQ(r.code, c["code"].get<int>()) << name;
    EXPECT_EQ(r.out, text(c["out"])) << name;
    EXPECT_EQ(r.err, text(c["err"])) << name;
    EXPECT_EQ(r.requests, 0) << name;
    EXPECT_EQ(r.storesOpened, 1) << name;
    EXPECT_EQ(r.relaunches, 0) << name;
  }
  // An empty or missing case list would let the loop pass without checking anything.
  ASSERT_GT(table["cases"].size(), 0u);
}

// Asking: what the store holds after the request decides the word.
TEST(DatewiseRun, RequestAsksOnlyWhenNotDetermined) {
  // Only status 0 triggers a request. The fake then reports statusAfterRequest, full access by
  // default, printed as granted. With --events also given, the request mode still runs and prints
  // only the word.
  const struct {
    std::vector<std::string> args;
    std::int64_t status;
    const char* out;
    int requests;
  } cases[] = {
      {{"--request"}, 0, "granted\n", 1},
      {{"--events", "--request"}, 0, "granted\n", 1},
      {{"--request"}, 2, "denied\n", 0},
      {{"--request"}, 3, "granted\n", 0},
  };
  for (const auto& c : cases) {
    RunResult r = runWith(c.args, c.status, true);
    EXPECT_EQ(r.code, 0) << c.out;
    EXPECT_EQ(r.out, c.out) << c.status;
    EXPECT_EQ(r.requests, c.requests) << c.status;
  }
}

TEST(DatewiseRun, RequestReportsTheStoreNotTheCompletion) {
  // The word comes from the store read after the request, so a denial made during the request
  // prints denied.
  RunResult r = runWith({"--request"}, 0, false, calendar::denied);
  EXPECT_EQ(r.out, "denied\n");
  EXPECT_EQ(r.requests, 1);
  r = runWith({"--request"}, 0, false, calendar::notDetermined);  // nobody answered
  EXPECT_EQ(r.out, "not-determined\n");
}

TEST(Emit, AnUnwritableObjectWritesNothing) {
  RecordingOutputs outputs;
  emit(outputs, json{{"a", "\xff"}});
  EXPECT_EQ(outputs.emits, 0);
  emit(outputs, json{{"a", "b"}});
  EXPECT_EQ(outputs.out, "{\"a\":\"b\"}\n");
}

// Only an argument exactly equal to "--disclaim", in any position, relaunches, and only when the
// marker is missing.
TEST(DatewiseRun, RelaunchDecision) {
  struct Case {
    std::vector<std::string> args;
    bool marker;
    int relaunches;
  } cases[] = {
      {{"--disclaim", "--status"}, false, 1},
      {{"--status", "--disclaim"}, false, 1},
      {{"--disclaim"}, false, 1},
      {{"--disclaim", "--status"}, true, 0},
      {{"--disclaim=1", "--status"}, false, 0},
      {{"--DISCLAIM", "--status"}, false, 0},
  };
  for (const Case& c : cases) {
    RunResult r = runWith(c.args, 3, c.marker);
    std::string name = ::testing::PrintToString(c.args) + (c.marker ? " marked" : "");
    EXPECT_EQ(r.relaunches, c.relaunches) << name;
    if (c.relaunches) {
      // The first process creates no store and writes nothing itself.
      EXPECT_EQ(r.code, 42) << name;
      EXPECT_EQ(r.storesOpened, 0) << name;
      EXPECT_EQ(r.out + r.err, "") << name;
    } else {
      EXPECT_EQ(r.out, "granted\n") << name;
    }
  }
}

}  // namespace
}  // namespace datewise
