// One query of the store, the same whether or not an index keeps what the
// last one read: walk the store, then for every file read it (within the
// size limit), repair its text, work out the span of time its events can
// occupy, and only for a file whose span meets the window digest it and
// answer the window from the digest. A cache (FileCache.h) stands in for any
// step whose result it holds for the file's current version.
#pragma once

#include <string>
#include <vector>

#include "calendar/CalendarStore.h"
#include "calendar/Env.h"
#include "calendar/ics/ZoneCache.h"
#include "calendar/index/FileCache.h"

namespace calendar {

struct Window {
  double start = 0;
  double end = 0;
};

// Every occurrence in the store at `storeDirectory`, in `env`'s world, that
// overlaps the window: calendar by calendar in the order of the walk
// (StoreLayout.h),
// file by file in name order, and within a file in start order. Never
// throws; what cannot be read is passed over. The desktop calendar service
// is asked for the window here, and only here: only a query reaches it.
std::vector<Event> queryStore(const Env& env, const std::string& storeDirectory, Window window,
                              FileCache& cache, ZoneCache& zones);

}  // namespace calendar
