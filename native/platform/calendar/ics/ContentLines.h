// Content lines: the physical lines of an iCalendar text, unfolded, and
// what a first look at them says without the iCalendar library. The library
// trims white space around property values and drops empty ones; the scan
// keeps the text values exactly as written, and the raw definition of each
// VTIMEZONE (the key under which a zone is shared).
#pragma once

#include <libical/ical.h>

#include <cstdint>
#include <forward_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace calendar {

// Real properties carry a handful of parameters; the iCalendar library reads
// them in time quadratic in their number, so a property is cut to this many.
constexpr std::size_t kMaxParameters = 100;

// The text of a calendar file as every reader of it is given it: its folded
// lines unfolded first (so that a line folded inside a UTF-8 sequence, as
// Outlook folds at 75 octets, is whole again), then valid UTF-8 with no NUL
// (see repairUtf8), and no property with more than kMaxParameters
// parameters (the rest of the property's parameters are dropped). Linear in
// the size of `bytes`.
std::string repairText(std::string bytes);

// What the scan keeps are views of the text it was given (and of the lines
// it unfolded itself): values as written, not yet unescaped, for the reader
// that wants them.
struct RawParticipant {
  std::string_view address;  // the value as written
  std::string_view params;   // ";NAME=value;NAME=\"quoted\"..." as written, or empty
};
struct RawEvent {
  std::string_view text;  // its BEGIN:VEVENT ... END:VEVENT lines
  // The first of each, as written.
  std::optional<std::string_view> uid, summary, location, description, url;
  // Its ATTENDEE properties: RawFile::participants from `attendeesBegin` up
  // to `attendeesEnd`.
  std::uint32_t attendeesBegin = 0, attendeesEnd = 0;
  std::optional<RawParticipant> organizer;
};
struct RawZone {
  std::string_view tzid;
  std::string_view definition;  // the BEGIN:VTIMEZONE ... END:VTIMEZONE lines
};
// One of the values that say where an event's occurrences can lie, as
// written.
struct RawTime {
  enum Kind : std::uint8_t { start, end, duration, rule, rdate };  // DTSTART ... RDATE
  std::uint32_t event;  // the event's number, counted as the library opens events
  Kind kind;
  std::string_view value;
};
struct RawFile {
  RawFile() = default;
  // Moved, never copied: the views point into `unfolded`.
  RawFile(RawFile&&) = default;
  RawFile& operator=(RawFile&&) = default;
  RawFile(const RawFile&) = delete;
  RawFile& operator=(const RawFile&) = delete;

  // The components do not nest as they should (an END that closes another
  // component, a VEVENT below another one, components left open, a BEGIN or
  // END the library reads otherwise than it is written): the library may
  // then see other events than `events`.
  bool irregular = false;
  std::optional<std::string_view> calendarName;  // X-WR-CALNAME, as written
  std::vector<RawEvent> events;                  // in file order
  std::vector<RawParticipant> participants;      // the events' attendees
  std::vector<RawZone> zones;                    // in file order
  // The times of every event as the library nests the file's components,
  // regular or not (so of every event it can yield), in file order.
  std::vector<RawTime> times;
  // Every TZOFFSETFROM and TZOFFSETTO value of the file, wherever it stands.
  std::vector<std::string_view> offsets;
  // The folded lines of the text, unfolded here; views above may point
  // into them.
  std::forward_list<std::string> unfolded;

  std::span<const RawParticipant> attendeesOf(const RawEvent& e) const {
    return std::span(participants).subspan(e.attendeesBegin, e.attendeesEnd - e.attendeesBegin);
  }
};

// Scans unfolded content lines; never fails (what it cannot read it skips).
// The result views `text`, which must outlive it. This is the one reading of
// a file's structure: the component nesting as the iCalendar library builds
// it (which the span of the file follows), and whether the file nests as it
// should (which decides whether its components may be parsed one at a time).
RawFile scanIcs(std::string_view text);

// The content line of `text` from `pos`, unfolded, without its line end;
// advances `pos` past it. A folded line is unfolded into `scratch`, which the
// result then views; an unfolded one is viewed where it stands.
std::string_view nextContentLine(std::string_view text, std::size_t& pos, std::string& scratch);

// An unfolded content line cut into its name (as written), its parameters
// (from the first ";" up to the value's colon, empty when there are none)
// and its value (after the first colon outside quotes), or nothing when the
// line has no such colon.
struct ContentLine {
  std::string_view name;
  std::string_view params;
  std::string_view value;
};
std::optional<ContentLine> splitContentLine(std::string_view logical);

// The components of `text` as the iCalendar library parses them (as
// icalparser_parse_string does, whose reader looks for the end of a line
// again for each 80-byte piece it hands the parser, in time quadratic in a
// line's length; this one in linear time). Nothing when the text holds no
// component; the caller frees the result.
icalcomponent* parseComponents(std::string_view text);

}  // namespace calendar
