/*
 * Turns the rows of one Thunderbird calendar into iCalendar text. readCalendarRows reads the
 * event, attendee, recurrence, property and parameter tables of one calendar through Query, a
 * small wrapper over one SQLite statement, into CalendarRows. RowsWriter indexes those rows by
 * item once and puts the events in order, and each run writes either all events or those of one
 * part ("series", a year, or "other"). A run rebuilds the body and the list of zone definitions it
 * needs. Stored whole lines and zone texts are checked before they are written, so a column can
 * add nothing but the expected property. CalendarWriter owns the rows and a writer, so many parts
 * come from one read.
 */
#include "calendar/thunderbird/ThunderbirdEvents.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

namespace calendar::thunderbird {

namespace {

// ---- writing iCalendar -------------------------------------------------------

// Joins its parts (GCC 12 warns wrongly about `"literal" + std::string` at
// -O3).
std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view p : parts) out.append(p);
  return out;
}

// Letters, digits and '-' only: the characters of an iCalendar name.
bool nameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool validName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), nameChar);
}

// ASCII letters only; bytes of 0x80 and up stay as they are.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

// A TEXT value as iCalendar escapes it.
std::string escapeText(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    // For example "a,b\r\nc" becomes "a\,b\nc": the CR is dropped so a CRLF becomes one escaped
    // line break.
    if (c == '\\' || c == ';' || c == ',') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c != '\r') {
      out.push_back(c);
    }
  }
  return out;
}

// A value of another type: only a line break could end the line early.
std::string oneLine(std::string_view value) {
  std::string out;
  for (const char c : value) {
    // For example "x\r\ny" becomes "x\ny", with the break written as backslash and n, and nothing
    // else is escaped.
    if (c == '\n') {
      out += "\\n";
    } else if (c != '\r') {
      out.push_back(c);
    }
  }
  return out;
}

// A parameter value, quoted when it has to be; a DQUOTE cannot be written
// in one and is left out.
std::string parameterValue(std::string_view value) {
  std::string out;
  bool quote = false;
  for (const char c : value) {
    if (c == '"' || c == '\r' || c == '\n') continue;
    // One ';', ':' or ',' anywhere quotes the whole value, so Doe, Ann is written as "Doe, Ann".
    quote = quote || c == ';' || c == ':' || c == ',';
    out.push_back(c);
  }
  return quote ? concat({"\"", out, "\""}) : out;
}

// The properties whose values are TEXT (stored unescaped by Thunderbird).
bool isTextProperty(std::string_view name) {
  static const std::set<std::string_view> text = {"DESCRIPTION", "LOCATION", "COMMENT",
                                                  "CONTACT",     "SUMMARY",  "RESOURCES"};
  // Every X- property is treated as TEXT and escaped.
  return text.count(name) > 0 || name.starts_with("X-");
}

// Properties a row's columns carry: a copy in cal_properties would be a
// second one.
bool isColumnProperty(std::string_view name) {
  static const std::set<std::string_view> columns = {
      "UID",      "SUMMARY",       "STATUS",  "DTSTART",       "DTEND",  "DURATION",
      "DTSTAMP",  "RECURRENCE-ID", "RRULE",   "RDATE",         "EXDATE", "EXRULE",
      "ATTENDEE", "ORGANIZER",     "CREATED", "LAST-MODIFIED", "BEGIN",  "END"};
  return columns.count(name) > 0;
}

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};

// Days since 1970 to a proleptic Gregorian date (H. Hinnant's algorithm).
Civil civilOf(std::int64_t seconds) {
  // The second of the day is kept non-negative, so -1 becomes 86399 of the day before, 1969-12-31;
  // z counts days from 0000-03-01.
  const std::int64_t secondOfDay = ((seconds % 86400) + 86400) % 86400;
  std::int64_t z = (seconds - secondOfDay) / 86400 + 719468;
  // Floor division, so negative day counts fall into the era before. Seconds 0 give z=719468, era
  // 4, doe 135080, yoe 369, doy 306, mp 10, day 1, month 1, year 369+1600+1=1970.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
  return {y,
          m,
          d,
          static_cast<unsigned>(secondOfDay / 3600),
          static_cast<unsigned>(secondOfDay / 60 % 60),
          static_cast<unsigned>(secondOfDay % 60)};
}

std::string digits(std::int64_t n, int width) {
  // The sign is dropped and the number padded with zeros to width; a longer number is not cut.
  std::string s = std::to_string(n < 0 ? -n : n);
  if (s.size() < static_cast<std::size_t>(width)) s.insert(0, width - s.size(), '0');
  return s;
}

std::string formatCivil(const Civil& c, bool isDate) {
  // Years outside 0..9999 cannot be written; they are clamped, as no
  // meeting lies there.
  const std::int64_t year = std::clamp<std::int64_t>(c.year, 0, 9999);
  std::string out = digits(year, 4) + digits(c.month, 2) + digits(c.day, 2);
  if (!isDate) out += concat({"T", digits(c.hour, 2), digits(c.minute, 2), digits(c.second, 2)});
  return out;
}

std::int64_t floorSeconds(std::int64_t micros) {
  // Rounds toward minus infinity, unlike plain division: -1 microsecond gives -1 second, 1,500,000
  // gives 1.
  return micros / 1'000'000 - (micros % 1'000'000 < 0 ? 1 : 0);
}

std::string_view trimLineEnds(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// A stored whole line (attendee, recurrence): unfolded, checked to be one
// property of the expected names, so that nothing else gets in.
std::optional<std::string> storedLine(std::string_view text,
                                      std::initializer_list<std::string_view> names) {
  std::string line;
  text = trimLineEnds(text);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A CR before an LF is skipped here, so the LF alone decides between a fold and a line end.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    // An LF followed by a space or tab is a fold: both go and the line goes on.
    if (text[i] == '\n' && i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t')) {
      ++i;
      continue;
    }
    // Any other CR or LF would start a second line, so the whole text is refused.
    if (text[i] == '\n' || text[i] == '\r') return std::nullopt;
    line.push_back(text[i]);
  }
  // The name ends at the first ';' or ':'; a line without either is refused.
  const std::size_t end = line.find_first_of(";:");
  if (end == std::string::npos) return std::nullopt;
  const std::string name = upper(std::string_view(line).substr(0, end));
  for (const std::string_view n : names) {
    if (name == n) return line;
  }
  return std::nullopt;
}

// NUL separators keep item "a" with recurrence 1 apart from item "a1"; item "x" with recurrence
// time 5 in "UTC" gives "x", NUL, "5", NUL, "UTC", and an item without one ends after its first
// NUL.
std::string refKey(const std::string& itemId, const std::optional<StoredTime>& rid) {
  std::string key = itemId;
  key.push_back('\0');
  if (rid) key += std::to_string(rid->micros) + '\0' + rid->tz;
  return key;
}

}  // namespace

class RowsWriter {
 public:
  // Each list keeps row order, so lines come out in the order the tables gave them.
  RowsWriter(const CalendarRows& rows, ZoneCache& zones) : rows_(rows), zones_(zones) {
    for (std::size_t i = 0; i < rows.attendees.size(); ++i) {
      attendees_[refKey(rows.attendees[i].item.itemId, rows.attendees[i].item.recurrenceId)]
          .push_back(i);
    }
    for (std::size_t i = 0; i < rows.properties.size(); ++i) {
      properties_[refKey(rows.properties[i].item.itemId, rows.properties[i].item.recurrenceId)]
          .push_back(i);
    }
    for (std::size_t i = 0; i < rows.parameters.size(); ++i) {
      const ParameterRow& p = rows.parameters[i];
      // Parameters are keyed by item and by their property's name in upper case, matching the
      // lookup in property.
      parameters_[refKey(p.item.itemId, p.item.recurrenceId) + '\0' + upper(p.property)].push_back(
          i);
    }
    for (std::size_t i = 0; i < rows.recurrences.size(); ++i) {
      // Recurrence rows belong to the item as a whole, so they are keyed by item id alone.
      recurrences_[rows.recurrences[i].item.itemId].push_back(i);
    }
    order();
  }

  std::string run(std::optional<std::string_view> part) {
    // Reset on every run, so each part carries only the zone definitions its own events use.
    body_.clear();
    timezones_.clear();
    writtenZones_.clear();
    for (const auto& [itemPart, e] : events_) {
      // With no part, every event is written.
      if (!part || itemPart == *part) event(*e);
    }
    std::string out =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//datewise//Thunderbird calendar//EN\r\n";
    for (const std::string& tz : timezones_) out += tz;
    out += body_;
    out += "END:VCALENDAR\r\n";
    return out;
  }

 private:
  // The events to write, each with its part: each item's own row, then its
  // changed occurrences by recurrence id; items deleted offline left out,
  // and the changed occurrences of one with it.
  void order() {
    std::set<std::string> deleted, recurring;
    for (const EventRow& e : rows_.events) {
      // Only the item's own row, when deleted offline, takes its changed occurrences with it; a
      // deleted occurrence row drops just itself below.
      if (e.offlineJournal == kDeletedOffline && !e.recurrenceId) deleted.insert(e.id);
      // An item is recurring when its own row says so, it has rules, or
      // occurrences of it were changed.
      if ((e.flags & kRecurring) != 0 || e.recurrenceId) recurring.insert(e.id);
    }
    for (const auto& [id, lines] : recurrences_) recurring.insert(id);
    for (const EventRow& e : rows_.events) {
      if (e.offlineJournal == kDeletedOffline || deleted.count(e.id) > 0) continue;
      // A recurring item and all its changed occurrences land in "series".
      events_.emplace_back(partOf(e, recurring.count(e.id) > 0), &e);
    }
    // Order: by item id, the item's own row first, then its occurrences by recurrence time; rows
    // with equal times keep the order the query gave them.
    std::stable_sort(events_.begin(), events_.end(), [](const auto& x, const auto& y) {
      const EventRow* a = x.second;
      const EventRow* b = y.second;
      if (a->id != b->id) return a->id < b->id;
      if (a->recurrenceId.has_value() != b->recurrenceId.has_value()) return !a->recurrenceId;
      return a->recurrenceId && a->recurrenceId->micros < b->recurrenceId->micros;
    });
  }

 private:
  void line(std::string_view text) {
    body_.append(text);
    body_ += "\r\n";
  }

  void event(const EventRow& e) {
    line("BEGIN:VEVENT");
    line(concat({"UID:", escapeText(e.id)}));
    if (e.recurrenceId) {
      // The date form of the recurrence id follows its own flag, not the event's all-day flag.
      line(timeProperty("RECURRENCE-ID", *e.recurrenceId, (e.flags & kRecurrenceIdAllDay) != 0));
    }
    const bool allDay = (e.flags & kAllDay) != 0;
    if (e.start) line(timeProperty("DTSTART", *e.start, allDay));
    if (e.end) line(timeProperty("DTEND", *e.end, allDay));
    // Microseconds floored to whole seconds and always written in UTC with Z.
    if (e.stamp)
      line(concat({"DTSTAMP:", formatCivil(civilOf(floorSeconds(*e.stamp)), false), "Z"}));
    if (e.title) line(concat({"SUMMARY:", escapeText(*e.title)}));
    // A status that is not a valid name is left out rather than written.
    if (e.status && validName(*e.status)) line(concat({"STATUS:", upper(*e.status)}));
    const std::string key = refKey(e.id, e.recurrenceId);
    // Rules go only on the item's own row; a changed occurrence never repeats them.
    if (!e.recurrenceId) {
      for (const std::size_t i : recurrences_[e.id]) {
        // A stored line that fails the check is dropped without a trace.
        if (auto l = storedLine(rows_.recurrences[i].text, {"RRULE", "RDATE", "EXDATE", "EXRULE"}))
          line(*l);
      }
    }
    for (const std::size_t i : attendees_[key]) {
      if (auto l = storedLine(rows_.attendees[i].text, {"ATTENDEE", "ORGANIZER"})) line(*l);
    }
    for (const std::size_t i : properties_[key]) property(key, rows_.properties[i]);
    line("END:VEVENT");
  }

  void property(const std::string& itemKey, const PropertyRow& p) {
    const std::string name = upper(p.key);
    // Properties without a value, with an invalid name, or already written from a column are
    // skipped.
    if (!p.value || !validName(name) || isColumnProperty(name)) return;
    std::string text = name;
    // Only the parameters stored for this item and this property name; each missing a value or
    // with an invalid name is skipped.
    for (const std::size_t i : parameters_[itemKey + '\0' + name]) {
      const ParameterRow& param = rows_.parameters[i];
      if (!param.value || !validName(param.name)) continue;
      text += concat({";", upper(param.name), "=", parameterValue(*param.value)});
    }
    // CATEGORIES is stored as its list, already escaped.
    text += concat({":", isTextProperty(name) ? escapeText(*p.value) : oneLine(*p.value)});
    line(text);
  }

  // A date-time property of a stored time, in its zone.
  std::string timeProperty(std::string_view name, const StoredTime& t, bool isDate) {
    const std::int64_t seconds = floorSeconds(t.micros);
    std::string out(name);
    const std::string_view tz = t.tz;
    // Floating time: the stored microseconds are written as the civil time itself, with neither
    // TZID nor Z.
    if (tz.empty() || tz == "floating") {
      return concat({out, isDate ? ";VALUE=DATE:" : ":", formatCivil(civilOf(seconds), isDate)});
    }
    Zone zone;
    std::string tzid;
    // The zone column may hold a whole VTIMEZONE text instead of a name.
    if (tz.starts_with("BEGIN:VTIMEZONE")) {
      tzid = definedZone(t.tz, zone);
    } else if (tz != "UTC" && tz != "utc") {
      // Any other name but UTC is looked up among the system zones and written with that name as
      // TZID.
      zone.tz = zones_.fromSystem(t.tz);
      tzid = t.tz;
    }
    if (zone.tz == nullptr) {
      // UTC, or a zone that cannot be read: the instant in UTC.
      const Civil c = civilOf(seconds);
      return isDate ? concat({out, ";VALUE=DATE:", formatCivil(c, true)})
                    : concat({out, ":", formatCivil(c, false), "Z"});
    }
    // The wall-clock time in the zone of the stored instant.
    const icaltimetype wall = wallOf(static_cast<double>(seconds), zone, false);
    const Civil c{wall.year,
                  static_cast<unsigned>(wall.month),
                  static_cast<unsigned>(wall.day),
                  static_cast<unsigned>(wall.hour),
                  static_cast<unsigned>(wall.minute),
                  static_cast<unsigned>(wall.second)};
    // A date is written without TZID.
    if (isDate) return concat({out, ";VALUE=DATE:", formatCivil(c, true)});
    return concat({out, ";TZID=", parameterValue(tzid), ":", formatCivil(c, false)});
  }

  // The zone of a VTIMEZONE text, written once into the calendar; its TZID.
  std::string definedZone(const std::string& text, Zone& zone) {
    // The zone text is rebuilt line by line with CRLF ends.
    std::string normal;  // CRLF lines
    std::string tzid;
    std::string_view rest = text;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      std::string_view l = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      // Blank lines are left out.
      if (l.empty()) continue;
      // Only the lines of a zone definition go into the calendar: nothing
      // stored in a zone column may add anything else to it.
      const std::size_t name = l.find_first_of(";:");
      // One line with an invalid name, or a CR left inside it, rejects the whole definition: the
      // result is an empty TZID and zone is left untouched.
      if (name == std::string_view::npos || !validName(l.substr(0, name)) ||
          l.find('\r') != std::string_view::npos) {
        return "";
      }
      // BEGIN and END are allowed only for VTIMEZONE, STANDARD and DAYLIGHT, so no other component
      // can be put in.
      if (l.starts_with("BEGIN:") || l.starts_with("END:")) {
        const std::string_view what = l.substr(l.find(':') + 1);
        if (what != "VTIMEZONE" && what != "STANDARD" && what != "DAYLIGHT") return "";
      }
      // The first TZID line names the zone.
      if (tzid.empty() && l.starts_with("TZID:")) tzid = std::string(l.substr(5));
      normal.append(l).append("\r\n");
    }
    // A text without a TZID, or not ending in END:VTIMEZONE, is refused.
    if (tzid.empty() || !trimLineEnds(normal).ends_with("END:VTIMEZONE")) return "";
    // The key holds the whole definition as well as the TZID, so two different definitions of one
    // name are cached apart.
    zone = zones_.fromDefinitionKey(tzid + "\n" + normal);
    // The definition is written into this run's calendar only the first time its TZID is seen.
    if (zone.tz != nullptr && writtenZones_.insert(tzid).second) timezones_.push_back(normal);
    return tzid;
  }

  const CalendarRows& rows_;
  ZoneCache& zones_;
  // Pointers into rows_, so the rows must outlive the writer.
  std::vector<std::pair<std::string, const EventRow*>> events_;
  std::map<std::string, std::vector<std::size_t>> attendees_, properties_, parameters_,
      recurrences_;
  std::set<std::string> writtenZones_;
  std::vector<std::string> timezones_;
  std::string body_;
};

namespace {

// ---- reading the rows ----------------------------------------------------------

class Query {
 public:
  // A failed prepare leaves ok_ false, so bind and step then fail and failed() reports it.
  Query(sqlite3* db, const char* sql) {
    ok_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) == SQLITE_OK;
  }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  ~Query() { sqlite3_finalize(stmt_); }

  bool bind(const std::string& text) {
    // SQLITE_STATIC: the text is not copied, so it must outlive the statement's use of it.
    return ok_ && sqlite3_bind_text(stmt_, 1, text.data(), static_cast<int>(text.size()),
                                    SQLITE_STATIC) == SQLITE_OK;
  }
  // True for a row; false at the end, or on failure (see failed()).
  bool step() {
    if (!ok_) return false;
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    // SQLITE_DONE is a normal end; any other code marks the query failed.
    ok_ = rc == SQLITE_DONE;
    done_ = true;
    return false;
  }
  bool failed() const { return !ok_; }

  bool null(int c) const { return sqlite3_column_type(stmt_, c) == SQLITE_NULL; }
  std::string text(int c) const {
    // Read as a blob with its byte count, so the text keeps its exact length, NUL bytes included.
    const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, c));
    return p == nullptr ? std::string() : std::string(p, sqlite3_column_bytes(stmt_, c));
  }
  std::optional<std::string> optText(int c) const {
    if (null(c)) return std::nullopt;
    return text(c);
  }
  std::optional<std::int64_t> optInt(int c) const {
    if (null(c)) return std::nullopt;
    return sqlite3_column_int64(stmt_, c);
  }
  std::optional<StoredTime> time(int c) const {
    if (null(c)) return std::nullopt;
    // A stored time takes two columns: microseconds at c and the zone text at c + 1.
    return StoredTime{sqlite3_column_int64(stmt_, c), text(c + 1)};
  }
  // An item reference takes three columns: the id at c, then the recurrence time and its zone.
  ItemRef item(int c) const { return {text(c), time(c + 1)}; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  bool ok_ = false;
  bool done_ = false;
};

}  // namespace

std::vector<std::string> partNames() {
  // "series" first, then one part per year from kFirstYear to kLastYear, then "other".
  std::vector<std::string> names = {"series"};
  for (int year = kFirstYear; year <= kLastYear; ++year) names.push_back(std::to_string(year));
  names.push_back("other");
  return names;
}

std::string partOf(const EventRow& own, bool recurring) {
  // A row without a start, or one starting in a year outside the range, goes to "other".
  if (recurring || own.recurrenceId) return "series";
  if (!own.start) return "other";
  const std::int64_t year = civilOf(floorSeconds(own.start->micros)).year;
  return year >= kFirstYear && year <= kLastYear ? std::to_string(year) : "other";
}

std::string calendarText(const CalendarRows& rows, ZoneCache& zones,
                         std::optional<std::string_view> part) {
  // A new writer per call, so the rows are indexed again each time; CalendarWriter keeps one for
  // repeated parts.
  return RowsWriter(rows, zones).run(part);
}

// The writer is built over this object's own rows_, not the argument, which has been moved from;
// it keeps references and pointers into rows_.
CalendarWriter::CalendarWriter(CalendarRows rows, ZoneCache& zones)
    : rows_(std::move(rows)), writer_(std::make_unique<RowsWriter>(rows_, zones)) {}

CalendarWriter::~CalendarWriter() = default;

std::string CalendarWriter::text(std::optional<std::string_view> part) {
  return writer_->run(part);
}

int schemaVersion(sqlite3* db) {
  Query q(db, "SELECT version FROM cal_calendar_schema_version");
  // When the table is missing the prepare fails, no row comes and the version is 0.
  return q.step() ? static_cast<int>(q.optInt(0).value_or(0)) : 0;
}

std::optional<CalendarRows> readCalendarRows(sqlite3* db, const std::string& calId) {
  CalendarRows rows;
  {
    Query q(db,
            "SELECT id, title, ical_status, flags, event_start, event_start_tz, event_end,"
            " event_end_tz, recurrence_id, recurrence_id_tz, event_stamp, offline_journal"
            " FROM cal_events WHERE cal_id = ?1"
            " ORDER BY id, recurrence_id IS NOT NULL, recurrence_id");
    if (!q.bind(calId)) return std::nullopt;
    while (q.step()) {
      EventRow e;
      e.id = q.text(0);
      e.title = q.optText(1);
      e.status = q.optText(2);
      e.flags = q.optInt(3).value_or(0);
      e.start = q.time(4);
      e.end = q.time(6);
      e.recurrenceId = q.time(8);
      e.stamp = q.optInt(10);
      e.offlineJournal = q.optInt(11);
      rows.events.push_back(std::move(e));
    }
    // Any of the five queries failing gives nothing at all rather than a calendar with rows
    // missing.
    if (q.failed()) return std::nullopt;
  }
  {
    Query q(db,
            "SELECT item_id, recurrence_id, recurrence_id_tz, icalString FROM cal_attendees"
            " WHERE cal_id = ?1 ORDER BY rowid");
    if (!q.bind(calId)) return std::nullopt;
    while (q.step()) rows.attendees.push_back({q.item(0), q.text(3)});
    if (q.failed()) return std::nullopt;
  }
  {
    Query q(db, "SELECT item_id, icalString FROM cal_recurrence WHERE cal_id = ?1 ORDER BY rowid");
    if (!q.bind(calId)) return std::nullopt;
    while (q.step()) rows.recurrences.push_back({{q.text(0), std::nullopt}, q.text(1)});
    if (q.failed()) return std::nullopt;
  }
  {
    Query q(db,
            "SELECT item_id, recurrence_id, recurrence_id_tz, key, value FROM cal_properties"
            " WHERE cal_id = ?1 ORDER BY rowid");
    if (!q.bind(calId)) return std::nullopt;
    while (q.step()) rows.properties.push_back({q.item(0), q.text(3), q.optText(4)});
    if (q.failed()) return std::nullopt;
  }
  {
    Query q(db,
            "SELECT item_id, recurrence_id, recurrence_id_tz, key1, key2, value"
            " FROM cal_parameters WHERE cal_id = ?1 ORDER BY rowid");
    if (!q.bind(calId)) return std::nullopt;
    while (q.step()) rows.parameters.push_back({q.item(0), q.text(3), q.text(4), q.optText(5)});
    if (q.failed()) return std::nullopt;
  }
  return rows;
}

}  // namespace calendar::thunderbird
