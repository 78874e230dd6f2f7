// The calendar store over a directory of iCalendar files:
//
//   access       the permission: a status word or an integer
//   me           the user's own calendar addresses, one a line
//   calendars/   one entry per calendar (usually a symbolic link): a vdir
//                collection, an account directory of collections, or an
//                .ics file
//   prompt       optional executable that asks for access
//   sources      optional: the kinds of calendars read beside calendars/
//
// Nothing here prints, and no exception leaves a call.
#pragma once

#include <memory>
#include <string>

#include "calendar/CalendarStore.h"
#include "calendar/Env.h"

namespace calendar {

// $DATEWISE_STORE when set and not empty, else $XDG_DATA_HOME/datewise (when
// set and not empty), else $HOME/.local/share/datewise, in `env`'s world.
std::string defaultStoreDirectory(const Env& env);

// Does no I/O worth speaking of; files are read when a call needs them.
// Everything outside the store directory that the store reaches (the
// calendar programs' configurations, the session bus, plugins, the cache of
// its index) it reaches through `env`, which must outlive the store and any
// access request it started. `usageText` is the explanation shown when the
// store asks a person for access (the calendar usage text of datewise's
// property list). The store is used from one thread at a time (the
// completion of an access request runs on a thread of its own and touches
// no store state). While eventsMatching runs, file descriptor 2 points at
// /dev/null: the iCalendar library writes some parse warnings there
// directly. Nothing when memory runs out.
std::unique_ptr<CalendarStore> openIcsCalendarStore(const Env& env, std::string directory,
                                                    std::string usageText);

}  // namespace calendar
