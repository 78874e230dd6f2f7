// Content lines: the physical lines of an iCalendar text, unfolded, and
// what a first look at them says without the iCalendar library. The library
// trims white space around property values and drops empty ones; the scan
// keeps the text values exactly as written, and the raw definition of each
// VTIMEZONE (the key under which a zone is shared).
#pragma once

#include <libical/ical.h>

#include <optional>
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

struct RawParticipant {
  std::string address;                              // the value as written
  std::optional<std::string> cn, cutype, partstat;  // parameters, unquoted
};
struct RawEvent {
  std::string_view text;  // its BEGIN:VEVENT ... END:VEVENT lines
  std::optional<std::string> uid, summary, location, description, url;
  std::vector<RawParticipant> attendees;
  std::optional<RawParticipant> organizer;
};
struct RawZone {
  std::string tzid;
  std::string_view definition;  // the BEGIN:VTIMEZONE ... END:VTIMEZONE lines
};
struct RawFile {
  // The components do not nest as they should (an END that closes another
  // component, a VEVENT below another one, components left open): the
  // library may then see other events than this scan does.
  bool irregular = false;
  std::optional<std::string> calendarName;  // X-WR-CALNAME, unescaped
  std::vector<RawEvent> events;             // in file order
  std::vector<RawZone> zones;               // in file order
};

// Scans unfolded content lines; never fails (what it cannot read it skips).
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
