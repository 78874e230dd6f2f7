// Time zones for the iCalendar reader, and the conversions between wall-clock
// times and instants. Expanding a VTIMEZONE into its transitions is by far the
// costliest part of reading a one-event file, so each distinct definition
// (the same TZID with the same text) is expanded once and shared by every file
// that carries it.
#pragma once

#include <libical/ical.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace calendar {

// The changes of offset a zone definition makes, worked out once from its
// rules: each change's instant (seconds since 1970, ascending) and the offset
// from then on; before the first, `initial`. Instants outside [since,
// horizon) are read by the library, which expands the definition's rules
// only when asked for one.
struct ZoneTable {
  std::vector<long long> at;
  std::vector<int> offset;
  int initial = 0;
  long long since = 0;
  long long horizon = 0;
};

// How a wall-clock time is read: in a zone, in UTC, or floating (the
// process's local time zone, as TZ says).
struct Zone {
  icaltimezone* tz = nullptr;
  bool utc = false;
  // For a zone a file defines under the name of a zone of the system's
  // database: that zone, and the first instant the definition covers.
  // Instants before it are read in `before`.
  icaltimezone* before = nullptr;
  double coveredFrom = 0;
  // The changes of `tz`'s own definition, when they could be worked out
  // without the library: what offsets are read from, up to its horizon.
  const ZoneTable* table = nullptr;
};

// The instant (seconds since 1970) of `wall` read in `zone`. A DATE is its
// midnight. A wall-clock time that a change of offset skips is read with the
// offset before the change (02:30 on a night the clocks go from 02:00 to
// 03:00 is 03:30 after it), and one that a change repeats is its first
// occurrence, in every kind of zone alike. `wall.zone` is ignored; a month
// or day out of range counts on into the next ones.
double instantOf(icaltimetype wall, Zone zone);

// The wall-clock time of `instant` in `zone` (a DATE when `isDate`), with no
// zone attached.
icaltimetype wallOf(double instant, Zone zone, bool isDate);

// Removes from a VTIMEZONE's observances each offset of a day or more from
// UTC, which no zone has and the format cannot write (its hours stop at 23):
// the library reads TZOFFSETTO:-4751 as 47 hours but writes it back as
// -2351, so a definition kept as the library's text would otherwise read
// differently from the file it came from. An observance without its offset
// is read as one that names none. Every definition is passed through this
// before it is read or written.
void dropImpossibleOffsets(icalcomponent* vtimezone);

// Not thread-safe; one per store, used by one thread at a time.
class ZoneCache {
 public:
  ZoneCache() = default;
  ZoneCache(const ZoneCache&) = delete;
  ZoneCache& operator=(const ZoneCache&) = delete;
  ~ZoneCache();

  // How to read times in the shared zone of a file's VTIMEZONE. `key`
  // identifies the definition (its TZID and text); `vtimezone` is only read,
  // and only on first use, after dropImpossibleOffsets. A zone without `tz`
  // when the definition is unusable: it has no observance (so it defines
  // nothing), or its rules change the offset more often than real zones do
  // (more than a dozen times in a year) and the system has a zone of its
  // TZID, which callers read instead. Such a definition under a name the
  // system does not know keeps the offset of its first observance for all
  // time. A definition says nothing about the years before its first
  // observance; when its TZID names a zone of the system's database (as
  // fromSystem finds it, but not by a Windows name), those years are read in
  // that zone.
  Zone fromDefinition(const std::string& key, icalcomponent* vtimezone);

  // The same for a key alone: the definition is read from the key's text
  // (after the TZID and its newline) when the zone is not shared yet.
  Zone fromDefinitionKey(const std::string& key);

  // The zone named `tzid` in the system's zone database, or nothing. Besides
  // the database's own names it knows UTC's usual names, a name after a
  // registry's prefix ("/mozilla.org/20070129_1/America/New_York"), and
  // Windows zone names ("W. Europe Standard Time") through CLDR's mapping.
  icaltimezone* fromSystem(const std::string& tzid);

  // Forgets every shared definition once there are too many of them, so
  // that memory does not grow with the store. No zone returned earlier may
  // be in use.
  void limitSize();

 private:
  void forgetDefinitions();

  std::unordered_map<std::string, Zone> defined_;   // without `tz`: unusable
  std::vector<std::unique_ptr<ZoneTable>> tables_;  // those of defined_
  std::unordered_map<std::string, icaltimezone*> system_;
};

}  // namespace calendar
