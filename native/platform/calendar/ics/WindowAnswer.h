// Answering a window of time from a file's digest: the occurrences of its
// events that overlap the window, as the store returns them.
#pragma once

#include <string_view>
#include <vector>

#include "calendar/CalendarStore.h"
#include "calendar/StoreText.h"
#include "calendar/ics/Digest.h"
#include "calendar/ics/ZoneCache.h"

namespace calendar {

// What the occurrences of one file share, supplied by the store.
struct FileContext {
  // The file's path below calendars/, the base of calendarItemIdentifier.
  std::string itemPath;
  Calendar calendar;
  const AddressSet* me = nullptr;
};

// Appends to `out` one event per occurrence of the digest's events that
// overlaps [windowStart, windowEnd), in start order (ties in file order). An
// event that cannot be placed is skipped.
void appendDigestEvents(const FileDigest& digest, const FileContext& context, double windowStart,
                        double windowEnd, ZoneCache& zones, std::vector<Event>& out);

// The same for a file's text, digested on the way (see digestFile).
void appendFileEvents(std::string_view text, const FileContext& context, double windowStart,
                      double windowEnd, ZoneCache& zones, std::vector<Event>& out);

}  // namespace calendar
