// The walk that finds a store's layout (StoreLayout.h).
//
// The kinds of sources, in this order (a store's `sources` file, one kind a
// line, limits them; without it, all):
//   links       the entries of the store's calendars/ folder, in byte order
//               of their names: a collection directory (a vdir: .ics files,
//               and a displayname, kind and read-only file), an account
//               directory (one level of collection directories below it),
//               or a single .ics file; anything else is passed over
//   desktop     the calendars of the desktop calendar service, which the
//               pipeline asks for the window itself (see desktopAt)
//   khal        the collections khal's configuration names
//   vdirsyncer  the collections of vdirsyncer's filesystem storages
//   thunderbird the calendars of the user's Thunderbird profile: a calendar
//               kept in one of its databases is a few files of its own
//               (parts of it by time, below), one kept in an .ics file (a
//               file: URI) is that file
//   kde         KDE's iCalendar file and folder resources (kde/KdeResources.h)
// A collection or calendar file reached more than once is read once, where
// it is first reached. Each kind is one entry of a list (StoreWalk.cpp)
// that the walk goes through; a new kind of source is a new entry.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "calendar/Env.h"
#include "calendar/StoreLayout.h"

namespace calendar {

// The sorted names in a directory; the index answers from what it kept.
using Lister = std::function<std::vector<std::string>(const std::string& path)>;

// Walks the store's sources in `env`'s world. Never fails: what cannot be
// read is passed over.
StoreLayout walkStore(const Env& env, const std::string& storeDirectory, const Lister& list);

}  // namespace calendar
