// KDE's calendars that only its PIM service (Akonadi) can give: Google,
// Exchange, CalDAV, subscriptions, birthdays, read from the service's cache
// through a plugin, datewise-kde.so, loaded only when the service runs.
//
// The service is never started: where there is no session bus, the service
// is not running or there is no plugin, the answer is "nothing" at once, no
// library is loaded, nothing is printed. A service that hangs costs at most
// the plugin's few seconds.
//
// Call only once the user has granted access to the calendars.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/CalendarStore.h"
#include "calendar/Env.h"

namespace calendar {

struct KdeCalendar {
  // The collection's id and its resource instance: stable, for order and
  // identity.
  std::int64_t id = 0;
  std::string resource;
  Calendar calendar;
  // One VCALENDAR of the collection's events. Digest it as a calendar file.
  std::string ics;
  bool operator==(const KdeCalendar&) const = default;
};

// The calendar type of a collection of `resource` (an instance id, such as
// akonadi_google_resource_0) whose resource names it `remoteId`: Google and
// DAV groupware 1 (CalDAV); EWS 2 (Exchange); an iCalendar file resource
// on an http(s) or webcal URL 3 (subscription), on a local file 0; birthdays
// 4; any other -1, a kind nobody knows.
CalendarKind kdeCalendarType(std::string_view resource, std::string_view remoteId);

// The bus name of the service's control process, which runs whenever the
// service does.
const std::string& kdeService();

// Every enabled event collection of the service running on `env`'s session
// bus whose resource is none of `skip` (those read as files), in order of
// id; nothing when there is no session bus, the service does not run, or
// there is no plugin (datewise-kde.so in `env`'s plugin directory, or at
// `pluginPath`). Texts are valid UTF-8. Never prints; never throws. A
// process loads one plugin and keeps it.
std::optional<std::vector<KdeCalendar>> readKdeCalendars(const Env& env,
                                                         const std::vector<std::string>& skip);
std::optional<std::vector<KdeCalendar>> readKdeCalendarsFrom(const Env& env,
                                                             const std::string& pluginPath,
                                                             const std::vector<std::string>& skip);

}  // namespace calendar
