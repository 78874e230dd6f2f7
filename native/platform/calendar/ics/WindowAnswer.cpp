#include "calendar/ics/WindowAnswer.h"

#include <libical/ical.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <set>
#include <tuple>

#include "calendar/StoreText.h"
#include "calendar/ics/RuleStepper.h"

namespace calendar {

namespace {

// The most occurrences one series puts into one answer: its first ones in
// the window. A real meeting series has at most a few thousand in the longest
// window asked for (four years); a rule such as FREQ=SECONDLY would otherwise
// fill memory and the answer with millions.
constexpr int kMaxSeriesOccurrences = 10'000;
// The library's iterator is stepped at most this often for a rule the
// stepper leaves to it (BYSETPOS, BYYEARDAY, most BYWEEKNO, a DTSTART off the
// rule's pattern, a series before 1800). Such a rule with COUNT has to be
// stepped from its first occurrence: occurrences beyond this many steps are
// not found, which takes a daily one over two thousand years.
constexpr int kMaxLibrarySteps = 1'000'000;
// How far a wall-clock time can be from the same instant read as UTC, with
// room to spare: the window is widened by this much before recurrences are
// stepped in wall-clock time.
constexpr double kWallMargin = 3 * 86400.0;

// ---- a window of a digest -------------------------------------------------

Zone resolve(const ZoneRef& ref, ZoneCache& zones) {
  switch (ref.kind) {
    case ZoneRef::floating:
      return Zone{};
    case ZoneRef::utc:
      return Zone{nullptr, true};
    case ZoneRef::system:
      return Zone{zones.fromSystem(ref.name), false};
    case ZoneRef::defined:
      if (const Zone zone = zones.fromDefinitionKey(ref.name); zone.tz != nullptr) return zone;
      return Zone{zones.fromSystem(ref.name.substr(0, ref.name.find('\n'))), false};
  }
  return Zone{};
}

struct Hit {
  double start;
  double end;
  std::size_t event;
};

class WindowReader {
 public:
  WindowReader(const FileDigest& digest, const FileContext& context, double windowStart,
               double windowEnd, ZoneCache& zones)
      : digest_(digest), context_(context), windowStart_(windowStart), windowEnd_(windowEnd) {
    zones_.reserve(digest.zones.size());
    for (const ZoneRef& ref : digest.zones) zones_.push_back(resolve(ref, zones));
  }

  void read(std::vector<Event>& out) {
    const std::vector<DigestEvent>& events = digest_.events;
    findOverrides();
    std::vector<Hit> hits;
    std::vector<WallInstant> occurrences;
    for (std::size_t i = 0; i < events.size(); ++i) {
      const DigestEvent& event = events[i];
      occurrences.clear();
      if (event.isOverride) {
        if (!replacesItsOccurrence(i)) continue;
        occurrences.push_back(event.start);
      } else {
        const auto it = event.base.eventIdentifier ? replaced_.find(*event.base.eventIdentifier)
                                                   : replaced_.end();
        expand(event, it == replaced_.end() ? Replaced() : it->second, occurrences);
      }
      int taken = 0;
      for (const WallInstant& o : occurrences) {
        const double end = endOf(event, o);
        if (!overlaps(o.instant, end)) continue;
        hits.push_back({o.instant, end, i});
        if (++taken == kMaxSeriesOccurrences) break;
      }
    }
    std::stable_sort(hits.begin(), hits.end(),
                     [](const Hit& a, const Hit& b) { return a.start < b.start; });
    std::vector<std::optional<Event>> bases(events.size());
    for (const Hit& hit : hits) {
      std::optional<Event>& base = bases[hit.event];
      if (!base) base = baseEvent(events[hit.event]);
      Event& e = out.emplace_back(*base);
      e.startDate = hit.start;
      e.endDate = hit.end;
    }
  }

 private:
  // The occurrences a series' overrides replace: by instant, or for an
  // all-day series by date (an override of one may name its day with a
  // date-time in any zone, as Exchange does).
  struct Replaced {
    std::set<double> instants;
    std::set<long long> dates;
  };

  // An override names its occurrence by the series' UID and its
  // RECURRENCE-ID, and replaces it once: of several that name the same one,
  // the highest SEQUENCE wins, then the last in the file.
  void findOverrides() {
    const std::vector<DigestEvent>& events = digest_.events;
    keys_.resize(events.size());
    std::map<std::string, bool> allDay;  // UID: whether the series is all day
    for (const DigestEvent& e : events) {
      if (!e.isOverride && e.base.eventIdentifier)
        allDay.emplace(*e.base.eventIdentifier, e.isDate);
    }
    for (std::size_t i = 0; i < events.size(); ++i) {
      const DigestEvent& e = events[i];
      if (!e.isOverride || !e.base.eventIdentifier || !e.recurrenceId) continue;
      const std::string& uid = *e.base.eventIdentifier;
      const auto series = allDay.find(uid);
      const bool byDate = series != allDay.end() && series->second && e.recurrenceDate;
      Replaced& replaced = replaced_[uid];
      if (byDate) {
        replaced.dates.insert(*e.recurrenceDate);
      } else {
        replaced.instants.insert(*e.recurrenceId);
      }
      const OverrideKey key{uid, byDate,
                            byDate ? static_cast<double>(*e.recurrenceDate) : *e.recurrenceId};
      const auto [it, added] = winners_.emplace(key, i);
      if (!added && events[it->second].sequence <= e.sequence) it->second = i;
      keys_[i] = key;
    }
  }

  // False for an override that another one outranks.
  bool replacesItsOccurrence(std::size_t i) const {
    return !keys_[i] || winners_.at(*keys_[i]) == i;
  }

  double endOf(const DigestEvent& event, const WallInstant& occurrence) const {
    if (event.days <= 0) return occurrence.instant + event.seconds;
    icaltimetype wall = occurrence.wall;
    icaltime_adjust(&wall, event.days, 0, 0, 0);
    return instantOf(wall, zones_[event.zone]) + event.seconds;
  }

  bool overlaps(double start, double end) const {
    if (end > start) return start < windowEnd_ && end > windowStart_;
    return start >= windowStart_ && start < windowEnd_;
  }

  void expand(const DigestEvent& event, const Replaced& replaced,
              std::vector<WallInstant>& kept) const {
    // The occurrences that can overlap the window start in [lower, end): a
    // length in days is counted in wall-clock time, which a change of offset
    // can lengthen.
    const double seconds = std::max(event.seconds, 0.0);
    const double lower = event.days > 0
                             ? windowStart_ - event.days * 86400.0 - seconds - kWallMargin
                         : seconds > 0 ? std::nextafter(windowStart_ - seconds, windowStart_)
                                       : windowStart_;
    const double end = windowEnd_;
    // Enough for the series' limit after its exceptions are taken out.
    const std::size_t exceptions =
        event.exInstants.size() + replaced.instants.size() + replaced.dates.size();
    const int limit =
        static_cast<int>(std::min<std::size_t>(kMaxSeriesOccurrences + exceptions, INT_MAX));
    std::vector<WallInstant> all;
    if (event.start.instant >= lower && event.start.instant < end) all.push_back(event.start);
    const Zone zone = zones_[event.zone];
    for (const std::string& text : event.rules) {
      expandRule(ParsedRule(text.c_str()).rule, event, zone, lower, end, limit, all);
    }
    for (const WallInstant& r : event.rdates) {
      if (r.instant >= lower && r.instant < end) all.push_back(r);
    }
    std::stable_sort(all.begin(), all.end(), [](const WallInstant& a, const WallInstant& b) {
      return a.instant < b.instant;
    });
    for (const WallInstant& o : all) {
      if (!kept.empty() && kept.back().instant == o.instant) continue;
      if (std::binary_search(event.exInstants.begin(), event.exInstants.end(), o.instant) ||
          (event.isDate ? replaced.dates.count(yyyymmdd(o.wall)) > 0
                        : replaced.instants.count(o.instant) > 0)) {
        continue;
      }
      if (std::binary_search(event.exDays.begin(), event.exDays.end(), yyyymmdd(o.wall))) continue;
      kept.push_back(o);
    }
  }

  // Steps a rule in the series' wall-clock time (as RFC 5545 defines it) and
  // reads each step in the series' zone; the library would read floating
  // times as UTC.
  // Appends the rule's occurrences whose instants lie in [lower, end), at
  // most `limit` of them.
  static void expandRule(icalrecurrencetype rule, const DigestEvent& event, Zone zone, double lower,
                         double end, int limit, std::vector<WallInstant>& out) {
    if (rule.freq == ICAL_NO_RECURRENCE) return;
    if (!icaltime_is_null_time(rule.until)) {
      if (icaltime_is_utc(rule.until) && !zone.utc) {
        rule.until = wallOf(instantOf(rule.until, Zone{nullptr, true}), zone, event.isDate);
      }
      rule.until.zone = nullptr;
    }
    if (stepRule(rule, event.start.wall, zone, lower, end, limit, out)) return;
    icalrecur_iterator* it = icalrecur_iterator_new(rule, event.start.wall);
    if (it == nullptr) return;
    // Start near the window when the rule allows it: a rule with COUNT has
    // to be counted from its first occurrence.
    const bool canStartLate =
        rule.freq == ICAL_DAILY_RECURRENCE || rule.freq == ICAL_WEEKLY_RECURRENCE ||
        rule.freq == ICAL_MONTHLY_RECURRENCE || rule.freq == ICAL_YEARLY_RECURRENCE;
    const double early = lower - kWallMargin;
    if (canStartLate && rule.count == 0 && std::isfinite(early) && early > event.start.instant) {
      const icaltimetype from = wallOf(early, Zone{nullptr, true}, event.isDate);
      if (!icaltime_is_null_time(rule.until) && icaltime_compare(rule.until, from) < 0) {
        icalrecur_iterator_free(it);
        return;
      }
      icalrecur_iterator_set_start(it, from);
    }
    int appended = 0;
    for (int step = 0; step < kMaxLibrarySteps && appended < limit; ++step) {
      icaltimetype t = icalrecur_iterator_next(it);
      if (icaltime_is_null_time(t)) break;
      t.zone = nullptr;
      if (instantOf(t, Zone{nullptr, true}) > end + kWallMargin) break;
      const double instant = instantOf(t, zone);
      if (instant < lower || instant >= end) continue;
      out.push_back({instant, t});
      ++appended;
    }
    icalrecur_iterator_free(it);
  }

  Participant withUser(Participant p) const {
    p.isCurrentUser = context_.me != nullptr && isCurrentUser(p.url, *context_.me);
    return p;
  }

  Event baseEvent(const DigestEvent& event) const {
    Event e = event.base;
    if (e.attendees) {
      for (Participant& p : *e.attendees) p = withUser(std::move(p));
    }
    if (e.organizer) e.organizer = withUser(std::move(*e.organizer));
    e.calendarItemIdentifier = context_.itemPath + "#" + std::to_string(event.number);
    e.isAllDay = event.isDate;
    e.calendar = context_.calendar;
    return e;
  }

  // Which override names which occurrence: the series' UID, whether by date,
  // and the instant or the date (yyyymmdd).
  using OverrideKey = std::tuple<std::string, bool, double>;

  const FileDigest& digest_;
  const FileContext& context_;
  std::map<std::string, Replaced> replaced_;      // by the series' UID
  std::map<OverrideKey, std::size_t> winners_;    // the override that replaces it
  std::vector<std::optional<OverrideKey>> keys_;  // each event's, when an override
  const double windowStart_;
  const double windowEnd_;
  std::vector<Zone> zones_;
};

}  // namespace

void appendDigestEvents(const FileDigest& digest, const FileContext& context, double windowStart,
                        double windowEnd, ZoneCache& zones, std::vector<Event>& out) {
  if (digest.events.empty()) return;
  WindowReader(digest, context, windowStart, windowEnd, zones).read(out);
}

void appendFileEvents(std::string_view text, const FileContext& context, double windowStart,
                      double windowEnd, ZoneCache& zones, std::vector<Event>& out) {
  appendDigestEvents(digestFile(text, zones), context, windowStart, windowEnd, zones, out);
}

}  // namespace calendar
