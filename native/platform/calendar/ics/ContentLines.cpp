#include "calendar/ics/ContentLines.h"

#include "calendar/StoreText.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace calendar {

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

struct Scanner {
  explicit Scanner(std::string_view t) : text(t) {}

  std::string_view text;
  RawFile raw;
  std::vector<std::string> stack;
  RawEvent* event = nullptr;
  std::size_t eventDepth = 0;
  std::size_t eventBegin = 0;
  std::size_t zoneBegin = std::string_view::npos;
  std::string zoneTzid;

  bool topLevelChild() const {
    return stack.size() == 1 || (stack.size() == 2 && stack[0] == "VCALENDAR");
  }

  void line(std::string_view logical, std::size_t begin, std::size_t end) {
    const std::optional<ContentLine> split = splitContentLine(logical);
    if (!split) return;
    const std::string_view name = split->name;
    const std::string_view value = split->value;
    if (equalsIgnoreAsciiCase(name, "BEGIN")) {
      begin_(upper(trimAscii(value)), begin);
    } else if (equalsIgnoreAsciiCase(name, "END")) {
      end_(upper(trimAscii(value)), end);
    } else {
      property(name, split->params, value);
    }
  }

  // The library takes a component for the first kind whose name starts its
  // name (VEVENTX is a VEVENT to it): such a file is read as the library
  // reads it, whole.
  static bool misleading(std::string_view name) {
    for (const std::string_view kind : {"VCALENDAR", "VEVENT", "VTIMEZONE"}) {
      if (name.size() > kind.size() && name.substr(0, kind.size()) == kind) return true;
    }
    return false;
  }

  void begin_(std::string component, std::size_t begin) {
    if (misleading(component)) raw.irregular = true;
    stack.push_back(std::move(component));
    if (!topLevelChild()) {
      if (stack.back() == "VEVENT" || stack.back() == "VTIMEZONE") raw.irregular = true;
      return;
    }
    if (stack.back() == "VEVENT") {
      raw.events.emplace_back();
      event = &raw.events.back();
      eventDepth = stack.size();
      eventBegin = begin;
    } else if (stack.back() == "VTIMEZONE") {
      zoneBegin = begin;
      zoneTzid.clear();
    }
  }

  void end_(const std::string& component, std::size_t end) {
    if (stack.empty() || stack.back() != component) {
      raw.irregular = true;
      return;
    }
    if (topLevelChild()) {
      if (component == "VEVENT" && event != nullptr) {
        event->text = text.substr(eventBegin, end - eventBegin);
        event = nullptr;
      }
      if (component == "VTIMEZONE" && zoneBegin != std::string_view::npos) {
        raw.zones.push_back({zoneTzid, text.substr(zoneBegin, end - zoneBegin)});
        zoneBegin = std::string_view::npos;
      }
    }
    stack.pop_back();
  }

  static void keepFirst(std::optional<std::string>& slot, std::string value) {
    if (!slot) slot = std::move(value);
  }

  // `params` is ";NAME=value;NAME=\"quoted\"..." as written.
  static RawParticipant participant(std::string_view params, std::string_view value) {
    RawParticipant p;
    p.address = std::string(value);
    while (!params.empty() && params[0] == ';') {
      params.remove_prefix(1);
      const std::size_t equals = params.find_first_of("=;");
      const std::string_view name = params.substr(0, equals);
      if (equals == std::string_view::npos || params[equals] != '=') {
        params.remove_prefix(equals == std::string_view::npos ? params.size() : equals);
        continue;
      }
      params.remove_prefix(equals + 1);
      std::string text;
      for (bool quoted = false; !params.empty(); params.remove_prefix(1)) {
        const char c = params[0];
        if (c == '"') {
          quoted = !quoted;
        } else if (c == ';' && !quoted) {
          break;
        } else {
          text += c;
        }
      }
      if (equalsIgnoreAsciiCase(name, "CN"))
        keepFirst(p.cn, std::move(text));
      else if (equalsIgnoreAsciiCase(name, "CUTYPE"))
        keepFirst(p.cutype, std::move(text));
      else if (equalsIgnoreAsciiCase(name, "PARTSTAT"))
        keepFirst(p.partstat, std::move(text));
    }
    return p;
  }

  void property(std::string_view name, std::string_view params, std::string_view value) {
    if (stack.empty()) return;
    const std::string& top = stack.back();
    if (event != nullptr && stack.size() == eventDepth && top == "VEVENT") {
      if (equalsIgnoreAsciiCase(name, "ATTENDEE"))
        event->attendees.push_back(participant(params, value));
      if (equalsIgnoreAsciiCase(name, "ORGANIZER") && !event->organizer) {
        event->organizer = participant(params, value);
      }
      if (equalsIgnoreAsciiCase(name, "UID")) keepFirst(event->uid, unescapeText(value));
      if (equalsIgnoreAsciiCase(name, "SUMMARY")) keepFirst(event->summary, unescapeText(value));
      if (equalsIgnoreAsciiCase(name, "LOCATION")) keepFirst(event->location, unescapeText(value));
      if (equalsIgnoreAsciiCase(name, "DESCRIPTION"))
        keepFirst(event->description, unescapeText(value));
      if (equalsIgnoreAsciiCase(name, "URL")) keepFirst(event->url, std::string(value));
    } else if (top == "VCALENDAR" && stack.size() == 1 &&
               equalsIgnoreAsciiCase(name, "X-WR-CALNAME")) {
      keepFirst(raw.calendarName, unescapeText(value));
    } else if (top == "VTIMEZONE" && zoneBegin != std::string_view::npos &&
               equalsIgnoreAsciiCase(name, "TZID")) {
      zoneTzid = std::string(value);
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
    const std::string_view logical = nextContentLine(text, pos, scratch);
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
