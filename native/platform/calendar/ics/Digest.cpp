#include "calendar/ics/Digest.h"

#include <libical/ical.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <unordered_map>

#include "calendar/StoreText.h"

namespace calendar {

namespace {

// ---- times ---------------------------------------------------------------

// A time of the file as read: its wall-clock time, the zone it is read in
// (and that zone's place in the digest), and its instant.
struct Time {
  icaltimetype wall;  // no zone attached
  Zone zone;
  std::uint32_t zoneRef = 0;
  bool isDate = false;
  double instant = 0;
};

// A text from the library. Its unescaping can split a character (a backslash
// before a multi-byte character loses the character's first byte), so the
// result is repaired again.
std::optional<std::string> textOf(const char* s) {
  if (s == nullptr) return std::nullopt;
  return repairUtf8(s);
}

// CUTYPE and PARTSTAT words, compared without regard to case as the
// parameter values are defined; a word not in the table is the code 0, an
// absent one `absent`.
template <typename Code>
Code codeOf(const std::optional<std::string_view>& word,
            std::initializer_list<std::pair<std::string_view, Code>> table, Code absent) {
  if (!word) return absent;
  for (const auto& [text, value] : table) {
    if (equalsIgnoreAsciiCase(*word, text)) return value;
  }
  return Code{0};
}

// A participant from what its property says, however that was read.
// Whether it is the user is left to the query: the user's addresses are not
// part of the file.
Participant participantOf(std::string address, std::optional<std::string> cn,
                          std::optional<std::string_view> cutype,
                          std::optional<std::string_view> partstat) {
  Participant r;
  r.url = std::move(address);
  using T = ParticipantType;
  r.participantType = codeOf(cutype,
                             {{"INDIVIDUAL", T::person},
                              {"ROOM", T::room},
                              {"RESOURCE", T::resource},
                              {"GROUP", T::group},
                              {"UNKNOWN", T::unknown}},
                             T::person);
  using S = ParticipantStatus;
  r.participantStatus = codeOf(partstat,
                               {{"NEEDS-ACTION", S::pending},
                                {"ACCEPTED", S::accepted},
                                {"DECLINED", S::declined},
                                {"TENTATIVE", S::tentative},
                                {"DELEGATED", S::delegated},
                                {"COMPLETED", S::completed},
                                {"IN-PROCESS", S::inProcess}},
                               S::pending);
  r.name = std::move(cn);
  return r;
}

// The word of an enumerated parameter as the library read it: the text of a
// word it does not know (IN-PROCESS among them), its own spelling of one it
// does.
std::optional<std::string_view> wordOf(icalproperty* p, icalparameter_kind kind) {
  icalparameter* param = icalproperty_get_first_parameter(p, kind);
  if (param == nullptr) return std::nullopt;
  const char* word = icalparameter_get_xvalue(param);
  if (word == nullptr) {
    word = icalparameter_enum_to_string(kind == ICAL_CUTYPE_PARAMETER
                                            ? static_cast<int>(icalparameter_get_cutype(param))
                                            : static_cast<int>(icalparameter_get_partstat(param)));
  }
  return std::string_view(word != nullptr ? word : "");
}

// A participant of a component the library parsed.
Participant participantOf(icalproperty* p) {
  icalvalue* value = icalproperty_get_value(p);
  const char* address = nullptr;
  if (value != nullptr) {
    address = icalvalue_isa(value) == ICAL_CALADDRESS_VALUE ? icalvalue_get_caladdress(value)
                                                            : icalproperty_get_value_as_string(p);
  }
  std::optional<std::string> cn;
  if (icalparameter* param = icalproperty_get_first_parameter(p, ICAL_CN_PARAMETER)) {
    cn = textOf(icalparameter_get_cn(param));
  }
  return participantOf(textOf(address).value_or(""), std::move(cn),
                       wordOf(p, ICAL_CUTYPE_PARAMETER), wordOf(p, ICAL_PARTSTAT_PARAMETER));
}

// A participant as the scan found it: its parameters read here, the first of
// each name kept, quotes dropped.
Participant participantOf(const RawParticipant& raw) {
  std::optional<std::string> cn, cutype, partstat;
  std::string_view params = raw.params;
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
    std::optional<std::string>* slot = equalsIgnoreAsciiCase(name, "CN")         ? &cn
                                       : equalsIgnoreAsciiCase(name, "CUTYPE")   ? &cutype
                                       : equalsIgnoreAsciiCase(name, "PARTSTAT") ? &partstat
                                                                                 : nullptr;
    if (slot != nullptr && !*slot) *slot = std::move(text);
  }
  return participantOf(std::string(raw.address), std::move(cn), cutype, partstat);
}

// An optional text property as the scan found it, unescaped.
std::optional<std::string> unescaped(const std::optional<std::string_view>& value) {
  if (!value) return std::nullopt;
  return unescapeText(*value);
}

// ---- the digest of a file -------------------------------------------------

struct FreeComponent {
  void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
// A tree the library parsed, freed with its owner.
using ParsedComponent = std::unique_ptr<icalcomponent, FreeComponent>;

class DigestBuilder {
 public:
  DigestBuilder(const RawFile& raw, ZoneCache& zones) : raw_(raw), zones_(zones) {
    digest_.calendarName = unescaped(raw.calendarName);
    digest_.zones.push_back(ZoneRef{ZoneRef::floating, {}});
  }

  // The digest of a file the library parsed whole.
  FileDigest build(icalcomponent* root) {
    collect(root, 0);
    aligned_ = !raw_.irregular && events_.size() == raw_.events.size();
    defineZones();
    for (std::size_t i = 0; i < events_.size(); ++i) {
      if (auto event = eventOf(events_[i], i)) digest_.events.push_back(std::move(*event));
    }
    return std::move(digest_);
  }

  // The digest of a regular file, its components parsed one at a time: the
  // library's tree of a large file costs many times the file, and only one
  // event's tree is alive at once here.
  FileDigest buildInPieces() {
    aligned_ = true;
    {
      std::vector<ParsedComponent> zones;
      for (const RawZone& zone : raw_.zones) {
        zones.push_back(parseComponent(zone.definition, ICAL_VTIMEZONE_COMPONENT));
        timezones_.push_back(zones.back().get());
      }
      defineZones();
      timezones_.clear();
    }
    for (std::size_t i = 0; i < raw_.events.size(); ++i) {
      const ParsedComponent c = parseComponent(raw_.events[i].text, ICAL_VEVENT_COMPONENT);
      if (c == nullptr) continue;
      if (auto event = eventOf(c.get(), i)) digest_.events.push_back(std::move(*event));
    }
    return std::move(digest_);
  }

 private:
  struct FileZone {
    Zone zone;
    std::string key;
  };

  void collect(icalcomponent* c, int depth) {
    const icalcomponent_kind kind = icalcomponent_isa(c);
    if (kind == ICAL_VEVENT_COMPONENT) {
      events_.push_back(c);
    } else if (kind == ICAL_VTIMEZONE_COMPONENT) {
      timezones_.push_back(c);
    } else if (depth < 2 && (kind == ICAL_VCALENDAR_COMPONENT || kind == ICAL_XROOT_COMPONENT)) {
      for (icalcomponent* child = icalcomponent_get_first_component(c, ICAL_ANY_COMPONENT);
           child != nullptr; child = icalcomponent_get_next_component(c, ICAL_ANY_COMPONENT)) {
        collect(child, depth + 1);
      }
    }
  }

  // One component of `kind` parsed from its own text; nothing when the text
  // is not one.
  static ParsedComponent parseComponent(std::string_view text, icalcomponent_kind kind) {
    ParsedComponent root(parseComponents(text));
    if (root == nullptr || icalcomponent_isa(root.get()) == kind) return root;
    icalcomponent* found = icalcomponent_get_first_component(root.get(), kind);
    if (found != nullptr) icalcomponent_remove_component(root.get(), found);
    return ParsedComponent(found);
  }

  void defineZones() {
    const bool zonesAligned = !raw_.irregular && timezones_.size() == raw_.zones.size();
    // The library need not keep the file's order of zones: each text is
    // found by its TZID, when the file has one VTIMEZONE of that TZID.
    std::unordered_map<std::string_view, const RawZone*> rawZones;
    for (const RawZone& zone : raw_.zones) {
      const auto [it, added] = rawZones.emplace(zone.tzid, &zone);
      if (!added) it->second = nullptr;
    }
    if (!zonesAligned) rawZones.clear();
    for (std::size_t i = 0; i < timezones_.size(); ++i) {
      if (timezones_[i] == nullptr) continue;
      icalproperty* p = icalcomponent_get_first_property(timezones_[i], ICAL_TZID_PROPERTY);
      const char* tzid = p != nullptr ? icalproperty_get_tzid(p) : nullptr;
      if (tzid == nullptr || fileZones_.count(tzid) > 0) continue;
      // Before the library's text of it is taken, so that the key reads as
      // this definition does.
      dropImpossibleOffsets(timezones_[i]);
      std::string key = tzid;
      key += '\n';
      if (const auto raw = rawZones.find(tzid); raw != rawZones.end() && raw->second != nullptr) {
        key.append(raw->second->definition);
      } else if (const char* text = icalcomponent_as_ical_string(timezones_[i])) {
        key += text;
      }
      const Zone zone = zones_.fromDefinition(key, timezones_[i]);
      fileZones_.emplace(tzid, FileZone{zone, std::move(key)});
    }
  }

  std::uint32_t refOf(ZoneRef ref) {
    const auto it = std::find(digest_.zones.begin(), digest_.zones.end(), ref);
    if (it != digest_.zones.end()) return static_cast<std::uint32_t>(it - digest_.zones.begin());
    digest_.zones.push_back(std::move(ref));
    return static_cast<std::uint32_t>(digest_.zones.size() - 1);
  }

  void readIn(const char* tzid, Time& time) {
    if (const auto it = fileZones_.find(tzid);
        it != fileZones_.end() && it->second.zone.tz != nullptr) {
      time.zone = it->second.zone;
      time.zoneRef = refOf(ZoneRef{ZoneRef::defined, it->second.key});
      return;
    }
    // A zone that neither the file nor the system knows is read as floating.
    time.zone = Zone{zones_.fromSystem(tzid), false};
    time.zoneRef = refOf(ZoneRef{ZoneRef::system, tzid});
  }

  std::optional<Time> timeOf(icalproperty* p, icaltimetype t) {
    if (icaltime_is_null_time(t) || !icaltime_is_valid_time(t)) return std::nullopt;
    Time r;
    r.isDate = t.is_date != 0;
    if (!r.isDate) {
      if (icaltime_is_utc(t)) {
        r.zone.utc = true;
        r.zoneRef = refOf(ZoneRef{ZoneRef::utc, {}});
      } else if (icalparameter* tzid = icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER)) {
        if (const char* name = icalparameter_get_tzid(tzid)) readIn(name, r);
      }
    }
    r.wall = t;
    r.wall.zone = nullptr;
    r.wall.is_daylight = 0;
    r.instant = instantOf(r.wall, r.zone);
    if (!std::isfinite(r.instant)) return std::nullopt;
    return r;
  }

  // The start and the length of each occurrence; nothing for an event that
  // cannot be placed.
  bool shapeOf(icalcomponent* c, DigestEvent& event, Time& start) {
    icalproperty* dtstart = icalcomponent_get_first_property(c, ICAL_DTSTART_PROPERTY);
    if (dtstart == nullptr) return false;
    const auto first = timeOf(dtstart, icalproperty_get_dtstart(dtstart));
    if (!first) return false;
    start = *first;
    int days = 0;
    double seconds = 0;
    std::optional<Time> end;
    if (icalproperty* p = icalcomponent_get_first_property(c, ICAL_DTEND_PROPERTY)) {
      end = timeOf(p, icalproperty_get_dtend(p));
    }
    icalproperty* duration = icalcomponent_get_first_property(c, ICAL_DURATION_PROPERTY);
    if (end) {
      if (start.isDate && end->isDate) {
        days = static_cast<int>(std::lround((instantOf(end->wall, Zone{nullptr, true}) -
                                             instantOf(start.wall, Zone{nullptr, true})) /
                                            86400.0));
      } else {
        seconds = end->instant - start.instant;
      }
    } else if (duration != nullptr) {
      const icaldurationtype d = icalproperty_get_duration(duration);
      const int sign = d.is_neg ? -1 : 1;
      const int wholeDays = sign * static_cast<int>(d.days + 7 * d.weeks);
      const double rest = sign * (d.hours * 3600.0 + d.minutes * 60.0 + d.seconds);
      if (start.isDate) {
        days = wholeDays;
        seconds = rest;
      } else {
        icaltimetype wall = start.wall;
        icaltime_adjust(&wall, wholeDays, 0, 0, 0);
        seconds = instantOf(wall, start.zone) - start.instant + rest;
      }
    } else if (start.isDate) {
      days = 1;
    }
    // An end before the start is read as no length at all.
    if (days < 0) days = 0;
    if (days == 0 && !(seconds > 0)) seconds = 0;
    event.start = {start.instant, start.wall};
    event.zone = start.zoneRef;
    event.isDate = start.isDate;
    event.days = days;
    event.seconds = seconds;
    return true;
  }

  std::optional<DigestEvent> eventOf(icalcomponent* c, std::size_t index) {
    DigestEvent event;
    Time start;
    if (!shapeOf(c, event, start)) return std::nullopt;
    event.number = static_cast<std::uint32_t>(index + 1);
    event.base = baseEvent(c, index);
    if (icalproperty* rid = icalcomponent_get_first_property(c, ICAL_RECURRENCEID_PROPERTY)) {
      // icalcomponent_get_recurrenceid() loses the TZID; read it here.
      event.isOverride = true;
      if (const auto t = timeOf(rid, icalproperty_get_recurrenceid(rid))) {
        event.recurrenceId = t->instant;
        event.recurrenceDate = yyyymmdd(t->wall);
      }
      if (icalproperty* sequence = icalcomponent_get_first_property(c, ICAL_SEQUENCE_PROPERTY)) {
        event.sequence = icalproperty_get_sequence(sequence);
      }
      return event;  // an override stands for one occurrence only
    }
    for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_RRULE_PROPERTY); p != nullptr;
         p = icalcomponent_get_next_property(c, ICAL_RRULE_PROPERTY)) {
      icalrecurrencetype rule = icalproperty_get_rrule(p);
      if (rule.freq == ICAL_NO_RECURRENCE) continue;
      if (char* text = icalrecurrencetype_as_string_r(&rule)) {
        event.rules.emplace_back(text);
        icalmemory_free_buffer(text);
      }
    }
    for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_RDATE_PROPERTY); p != nullptr;
         p = icalcomponent_get_next_property(c, ICAL_RDATE_PROPERTY)) {
      const icaldatetimeperiodtype r = icalproperty_get_rdate(p);
      const icaltimetype t = icalperiodtype_is_null_period(r.period) ? r.time : r.period.start;
      const auto time = timeOf(p, t);
      if (!time) continue;
      const icaltimetype wall = start.isDate && time->isDate
                                    ? time->wall
                                    : wallOf(time->instant, start.zone, start.isDate);
      event.rdates.push_back({time->instant, wall});
    }
    for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_EXDATE_PROPERTY); p != nullptr;
         p = icalcomponent_get_next_property(c, ICAL_EXDATE_PROPERTY)) {
      const auto time = timeOf(p, icalproperty_get_exdate(p));
      if (!time) continue;
      // A date excludes that day of a date-time series, in the series' zone.
      if (time->isDate && !start.isDate) {
        event.exDays.push_back(yyyymmdd(time->wall));
      } else {
        event.exInstants.push_back(time->instant);
      }
    }
    sortUnique(event.exDays);
    sortUnique(event.exInstants);
    return event;
  }

  template <typename T>
  static void sortUnique(std::vector<T>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
  }

  Event baseEvent(icalcomponent* c, std::size_t index) {
    Event e;
    switch (icalcomponent_get_status(c)) {
      case ICAL_STATUS_CONFIRMED:
        e.status = EventStatus::confirmed;
        break;
      case ICAL_STATUS_TENTATIVE:
        e.status = EventStatus::tentative;
        break;
      case ICAL_STATUS_CANCELLED:
        e.status = EventStatus::canceled;
        break;
      default:
        e.status = EventStatus::none;
        break;
    }
    if (aligned_) {
      const RawEvent& raw = raw_.events[index];
      for (const RawParticipant& p : raw_.attendeesOf(raw)) {
        if (!e.attendees) e.attendees.emplace();
        e.attendees->push_back(participantOf(p));
      }
      if (raw.organizer) e.organizer = participantOf(*raw.organizer);
      e.eventIdentifier = unescaped(raw.uid);
      e.title = unescaped(raw.summary);
      e.location = unescaped(raw.location);
      e.notes = unescaped(raw.description);
      if (raw.url) e.url = std::string(*raw.url);
    } else {
      for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_ATTENDEE_PROPERTY);
           p != nullptr; p = icalcomponent_get_next_property(c, ICAL_ATTENDEE_PROPERTY)) {
        if (!e.attendees) e.attendees.emplace();
        e.attendees->push_back(participantOf(p));
      }
      if (icalproperty* p = icalcomponent_get_first_property(c, ICAL_ORGANIZER_PROPERTY)) {
        e.organizer = participantOf(p);
      }
      e.eventIdentifier = textOf(icalcomponent_get_uid(c));
      e.title = textOf(icalcomponent_get_summary(c));
      e.location = textOf(icalcomponent_get_location(c));
      e.notes = textOf(icalcomponent_get_description(c));
      if (icalproperty* p = icalcomponent_get_first_property(c, ICAL_URL_PROPERTY)) {
        e.url = textOf(icalproperty_get_value_as_string(p));
      }
    }
    return e;
  }

  const RawFile& raw_;
  ZoneCache& zones_;
  FileDigest digest_;
  std::vector<icalcomponent*> events_;
  std::vector<icalcomponent*> timezones_;
  std::unordered_map<std::string, FileZone> fileZones_;
  bool aligned_ = false;
};

}  // namespace

namespace {

// The digest of `text` parsed whole, from its scan `raw`.
FileDigest parsedWhole(std::string_view text, const RawFile& raw, ZoneCache& zones) {
  const ParsedComponent root(parseComponents(text));
  if (root == nullptr) return FileDigest{unescaped(raw.calendarName), {ZoneRef{}}, {}};
  return DigestBuilder(raw, zones).build(root.get());
}

}  // namespace

FileDigest digestFile(std::string_view text, const RawFile& raw, ZoneCache& zones) {
  if (raw.irregular) return parsedWhole(text, raw, zones);
  return DigestBuilder(raw, zones).buildInPieces();
}

FileDigest digestFile(std::string_view text, ZoneCache& zones) {
  return digestFile(text, scanIcs(text), zones);
}

FileDigest digestFileWhole(std::string_view text, ZoneCache& zones) {
  return parsedWhole(text, scanIcs(text), zones);
}

}  // namespace calendar
