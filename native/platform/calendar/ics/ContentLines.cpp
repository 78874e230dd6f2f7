#include "calendar/ics/ContentLines.h"

#include "calendar/StoreText.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace calendar {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// What the iCalendar library reads of a line's structure, and nothing else
// here does: the name is cut at the first ";" or ":", whether or not the
// line has a value, and loses the white space after it but not before it
// (" BEGIN" is no BEGIN); a line with neither has no name at all (a bare
// BEGIN opens nothing). A line cut at a ";" with no colon after it has no
// parameters: its value is all that follows the ";" (RRULE;FREQ=DAILY is a
// daily rule). A BEGIN's component is the item after the name's cut
// (BEGIN;VEVENT opens an event), matched by prefix (VEVENTX is a VEVENT).
// Any END closes whatever is innermost.
struct LibraryReading {
  static std::string_view name(std::string_view logical) {
    const std::size_t cut = logical.find_first_of(";:");
    if (cut == std::string_view::npos) return {};
    std::string_view name = logical.substr(0, cut);
    while (!name.empty() && isSpace(name.back())) name.remove_suffix(1);
    return name;
  }

  // A property line's parameters and value, as the library reads them.
  static std::optional<ContentLine> property(std::string_view logical,
                                             const std::optional<ContentLine>& split) {
    if (split) return split;
    const std::size_t cut = logical.find(';');
    if (cut == std::string_view::npos) return std::nullopt;
    return ContentLine{logical.substr(0, cut), {}, logical.substr(cut + 1)};
  }

  // Whether a BEGIN line opens an event. The value after the colon is taken
  // as well: where the two readings differ, the file is irregular and
  // either may be the one the library makes.
  static bool opensEvent(std::string_view logical, const std::optional<ContentLine>& split) {
    const std::size_t cut = logical.find_first_of(";:");
    const std::string_view item =
        cut == std::string_view::npos ? std::string_view() : logical.substr(cut + 1);
    return isEvent(item.substr(0, item.find_first_of(";:"))) || (split && isEvent(split->value));
  }

  static bool isEvent(std::string_view kind) {
    kind = trimAscii(kind);
    return kind.size() >= 6 && equalsIgnoreAsciiCase(kind.substr(0, 6), "VEVENT");
  }

  // A component name the library would take for another kind.
  static bool misleading(std::string_view name) {
    for (const std::string_view kind : {"VCALENDAR", "VEVENT", "VTIMEZONE"}) {
      if (name.size() > kind.size() && equalsIgnoreAsciiCase(name.substr(0, kind.size()), kind)) {
        return true;
      }
    }
    return false;
  }
};

struct Scanner {
  explicit Scanner(std::string_view t) : text(t) {}

  // An open component: its name as written (empty when its BEGIN has no
  // value; compared without regard to case), and whether the library opened
  // an event for it.
  struct Open {
    std::string_view name;
    bool event = false;
  };

  std::string_view text;
  RawFile raw;
  std::vector<Open> stack;
  std::vector<std::uint32_t> openEvents;  // as the library opens them, innermost last
  std::uint32_t events = 0;               // opened so far
  RawEvent* event = nullptr;
  std::size_t eventDepth = 0;
  std::size_t eventBegin = 0;
  std::size_t zoneBegin = std::string_view::npos;
  std::string_view zoneTzid;

  bool topLevelChild() const {
    return stack.size() == 1 || (stack.size() == 2 && is(stack[0].name, "VCALENDAR"));
  }

  void line(std::string_view logical, std::size_t begin, std::size_t end) {
    const std::string_view name = LibraryReading::name(logical);
    const std::optional<ContentLine> split = splitContentLine(logical);
    if (equalsIgnoreAsciiCase(name, "BEGIN")) {
      begin_(logical, split, begin);
    } else if (equalsIgnoreAsciiCase(name, "END")) {
      end_(split, end);
    } else if (const auto read = LibraryReading::property(logical, split)) {
      property(name, read->params, read->value);
    }
  }

  // The component a BEGIN or END line names as written; nothing when the
  // library may read the line otherwise (parameters or white space before
  // the name stand where it looks for the name).
  static std::optional<std::string_view> written(const std::optional<ContentLine>& split) {
    if (!split || !split->params.empty()) return std::nullopt;
    if (!split->value.empty() && isSpace(split->value.front())) return std::nullopt;
    const std::string_view out = trimAscii(split->value);
    if (LibraryReading::misleading(out)) return std::nullopt;
    return out;
  }

  static bool is(std::string_view name, std::string_view kind) {
    return equalsIgnoreAsciiCase(name, kind);
  }

  void begin_(std::string_view logical, const std::optional<ContentLine>& split,
              std::size_t begin) {
    const bool opensEvent = LibraryReading::opensEvent(logical, split);
    const std::optional<std::string_view> component = written(split);
    if (!component || opensEvent != is(*component, "VEVENT")) raw.irregular = true;
    stack.push_back({component.value_or(std::string_view()), opensEvent});
    if (opensEvent) openEvents.push_back(events++);
    const std::string_view name = stack.back().name;
    if (!topLevelChild()) {
      if (is(name, "VEVENT") || is(name, "VTIMEZONE")) raw.irregular = true;
      return;
    }
    if (is(name, "VEVENT")) {
      raw.events.emplace_back();
      event = &raw.events.back();
      event->attendeesBegin = event->attendeesEnd =
          static_cast<std::uint32_t>(raw.participants.size());
      eventDepth = stack.size();
      eventBegin = begin;
    } else if (is(name, "VTIMEZONE")) {
      zoneBegin = begin;
      zoneTzid = {};
    }
  }

  void end_(const std::optional<ContentLine>& split, std::size_t end) {
    if (stack.empty()) {
      raw.irregular = true;
      return;
    }
    const Open& top = stack.back();
    const std::optional<std::string_view> component = written(split);
    if (!component || !is(*component, top.name)) {
      raw.irregular = true;
    } else if (topLevelChild()) {
      if (is(top.name, "VEVENT") && event != nullptr) {
        event->text = text.substr(eventBegin, end - eventBegin);
      }
      if (is(top.name, "VTIMEZONE") && zoneBegin != std::string_view::npos) {
        raw.zones.push_back({zoneTzid, text.substr(zoneBegin, end - zoneBegin)});
        zoneBegin = std::string_view::npos;
      }
    }
    if (stack.size() == eventDepth) event = nullptr;
    if (top.event) openEvents.pop_back();
    stack.pop_back();
  }

  static void keepFirst(std::optional<std::string_view>& slot, std::string_view value) {
    if (!slot) slot = value;
  }

  // The properties the scan keeps, each told by its name.
  enum class Property : std::uint8_t {
    other,
    dtstart,
    dtend,
    duration,
    rrule,
    rdate,
    attendee,
    organizer,
    uid,
    summary,
    location,
    description,
    url,
    calendarName,
    tzid,
    offset
  };

  // By the name's length first: most lines of a file (DTSTAMP, SEQUENCE,
  // STATUS...) are told apart from these with a comparison or two.
  static Property propertyOf(std::string_view name) {
    using P = Property;
    const auto is = [name](std::string_view kind) { return equalsIgnoreAsciiCase(name, kind); };
    switch (name.size()) {
      case 3:
        return is("UID") ? P::uid : is("URL") ? P::url : P::other;
      case 4:
        return is("TZID") ? P::tzid : P::other;
      case 5:
        return is("DTEND") ? P::dtend : is("RRULE") ? P::rrule : is("RDATE") ? P::rdate : P::other;
      case 7:
        return is("DTSTART") ? P::dtstart : is("SUMMARY") ? P::summary : P::other;
      case 8:
        return is("ATTENDEE")   ? P::attendee
               : is("DURATION") ? P::duration
               : is("LOCATION") ? P::location
                                : P::other;
      case 9:
        return is("ORGANIZER") ? P::organizer : P::other;
      case 10:
        return is("TZOFFSETTO") ? P::offset : P::other;
      case 11:
        return is("DESCRIPTION") ? P::description : P::other;
      case 12:
        return is("TZOFFSETFROM") ? P::offset : is("X-WR-CALNAME") ? P::calendarName : P::other;
      default:
        return P::other;
    }
  }

  void property(std::string_view name, std::string_view params, std::string_view value) {
    using P = Property;
    const P p = propertyOf(name);
    if (p == P::other) return;
    if (p == P::offset) {
      raw.offsets.push_back(value);
      return;
    }
    if (stack.empty()) return;
    const Open& top = stack.back();
    if (top.event) times(p, value);
    if (event != nullptr && stack.size() == eventDepth && is(top.name, "VEVENT")) {
      switch (p) {
        case P::attendee:
          raw.participants.push_back({value, params});
          event->attendeesEnd = static_cast<std::uint32_t>(raw.participants.size());
          break;
        case P::organizer:
          if (!event->organizer) event->organizer = RawParticipant{value, params};
          break;
        case P::uid:
          keepFirst(event->uid, value);
          break;
        case P::summary:
          keepFirst(event->summary, value);
          break;
        case P::location:
          keepFirst(event->location, value);
          break;
        case P::description:
          keepFirst(event->description, value);
          break;
        case P::url:
          keepFirst(event->url, value);
          break;
        default:
          break;
      }
    } else if (p == P::calendarName && stack.size() == 1 && is(top.name, "VCALENDAR")) {
      keepFirst(raw.calendarName, value);
    } else if (p == P::tzid && zoneBegin != std::string_view::npos && is(top.name, "VTIMEZONE")) {
      zoneTzid = value;
    }
  }

  void times(Property p, std::string_view value) {
    const auto add = [&](RawTime::Kind kind) {
      raw.times.push_back({openEvents.back(), kind, value});
    };
    switch (p) {
      case Property::dtstart:
        return add(RawTime::start);
      case Property::dtend:
        return add(RawTime::end);
      case Property::duration:
        return add(RawTime::duration);
      case Property::rrule:
        return add(RawTime::rule);
      case Property::rdate:
        return add(RawTime::rdate);
      default:
        return;
    }
  }
};

// `bytes` with every line fold (a line end followed by one space or tab)
// removed.
std::string unfolded(std::string bytes) {
  const std::string_view view(bytes);
  std::string out;
  std::size_t copied = 0;
  for (std::size_t nl = view.find('\n'); nl != std::string_view::npos;
       nl = view.find('\n', nl + 1)) {
    if (nl + 1 >= view.size() || (view[nl + 1] != ' ' && view[nl + 1] != '\t')) continue;
    if (out.empty()) out.reserve(view.size());
    const std::size_t end = nl > copied && view[nl - 1] == '\r' ? nl - 1 : nl;
    out.append(view.substr(copied, end - copied));
    copied = nl + 2;
  }
  if (copied == 0) return bytes;
  out.append(view.substr(copied));
  return out;
}

// `line` with its parameters cut to kMaxParameters; nothing when it has no
// more than that. A line whose quotes never close before its value has no
// value to keep, and is cut all the same.
std::optional<std::string> cutParameters(std::string_view line) {
  std::size_t count = 0, cut = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    if (c == ':') {
      if (count <= kMaxParameters) return std::nullopt;
      return std::string(line.substr(0, cut)).append(line.substr(i));
    }
    if (c == ';' && ++count == kMaxParameters + 1) cut = i;
  }
  if (count <= kMaxParameters) return std::nullopt;
  return std::string(line.substr(0, cut)).append("\n");
}

// `text` with every property cut to kMaxParameters parameters; the text
// itself, not a copy, unless one has more.
std::string withFewParameters(std::string text) {
  std::size_t semicolons = 0;
  for (const char c : text) semicolons += c == ';';
  if (semicolons <= kMaxParameters) return text;
  std::string out;
  std::size_t copied = 0;  // what of `text` is in `out` already
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    end = end == std::string::npos ? text.size() : end + 1;
    if (const auto cut = cutParameters(std::string_view(text).substr(pos, end - pos))) {
      out.append(text, copied, pos - copied).append(*cut);
      copied = end;
    }
    pos = end;
  }
  if (copied == 0) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

}  // namespace

std::string repairText(std::string bytes) {
  std::string text = unfolded(std::move(bytes));
  if (!common::isValidUtf8(text, common::Nul::replace)) text = repairUtf8(text);
  return withFewParameters(std::move(text));
}

RawFile scanIcs(std::string_view text) {
  Scanner scanner(text);
  std::size_t pos = 0;
  std::string scratch;
  while (pos < text.size()) {
    const std::size_t begin = pos;
    std::string_view logical = nextContentLine(text, pos, scratch);
    if (logical.data() == scratch.data()) {
      // Unfolded into the scratch line: kept, for the views into it.
      logical = scanner.raw.unfolded.emplace_front(scratch);
    }
    scanner.line(logical, begin, pos);
  }
  if (!scanner.stack.empty()) scanner.raw.irregular = true;
  return std::move(scanner.raw);
}

std::string_view nextContentLine(std::string_view text, std::size_t& pos, std::string& scratch) {
  const std::string_view first = nextLine(text, pos);
  if (pos >= text.size() || (text[pos] != ' ' && text[pos] != '\t')) return first;
  scratch.assign(first);
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) {
    scratch.append(nextLine(text, pos).substr(1));
  }
  return scratch;
}

std::optional<ContentLine> splitContentLine(std::string_view logical) {
  const std::size_t nameEnd = logical.find_first_of(";:");
  if (nameEnd == std::string_view::npos) return std::nullopt;
  std::size_t colon = nameEnd;
  for (bool quoted = false; colon < logical.size(); ++colon) {
    if (logical[colon] == '"') quoted = !quoted;
    if (logical[colon] == ':' && !quoted) break;
  }
  if (colon >= logical.size()) return std::nullopt;
  return ContentLine{logical.substr(0, nameEnd), logical.substr(nameEnd, colon - nameEnd),
                     logical.substr(colon + 1)};
}

namespace {

// The library's reader of a string, but with each line's end found once:
// pieces of a line up to the size the parser asks for, the line's end
// included; a line ended by a lone CR (no LF anywhere after it, as some
// servers write) is handed on ended by an LF.
struct PieceReader {
  std::string_view text;
  std::size_t pos = 0;
  std::size_t lineEnd = 0;  // one past the current line's end
  bool endsInCr = false;
  bool noLineFeed = false;  // no LF from `pos` on

  void findLineEnd() {
    std::size_t end = noLineFeed ? std::string_view::npos : text.find('\n', pos);
    noLineFeed = end == std::string_view::npos;
    endsInCr = noLineFeed && (end = text.find('\r', pos)) != std::string_view::npos;
    lineEnd = end == std::string_view::npos ? text.size() : end + 1;
  }

  static char* next(char* out, std::size_t size, void* self) {
    auto& r = *static_cast<PieceReader*>(self);
    if (r.pos >= r.text.size() || size < 2) return nullptr;
    if (r.pos >= r.lineEnd) r.findLineEnd();
    const std::size_t n = std::min(r.lineEnd - r.pos, size - 1);
    std::memcpy(out, r.text.data() + r.pos, n);
    r.pos += n;
    if (r.endsInCr && r.pos == r.lineEnd) out[n - 1] = '\n';
    out[n] = '\0';
    return out;
  }
};

}  // namespace

icalcomponent* parseComponents(std::string_view text) {
  PieceReader reader{text};
  icalparser* parser = icalparser_new();
  if (parser == nullptr) return nullptr;
  icalparser_set_gen_data(parser, &reader);
  const icalerrorstate malformed = icalerror_get_error_state(ICAL_MALFORMEDDATA_ERROR);
  icalerror_set_error_state(ICAL_MALFORMEDDATA_ERROR, ICAL_ERROR_NONFATAL);
  icalcomponent* root = icalparser_parse(parser, &PieceReader::next);
  icalerror_set_error_state(ICAL_MALFORMEDDATA_ERROR, malformed);
  icalparser_free(parser);
  return root;
}

}  // namespace calendar
