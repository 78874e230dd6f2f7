// The calendars of the desktop calendar service (evolution-data-server, the
// store of GNOME Calendar, Evolution and GNOME Online Accounts), read through
// a plugin, datewise-desktop.so, that is loaded only when a lookup needs it.
//
// Where there is no session bus, no such service on it, or no plugin, the
// answer is "nothing" at once: no library is loaded, nothing waits, nothing
// is printed. A service that is installed but not running is started by the
// bus, as it is for GNOME Calendar.
//
// Call only once the user has granted access to the calendars: this asks the
// service for the user's events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/CalendarStore.h"
#include "calendar/Env.h"

namespace calendar {

struct DesktopCalendar {
  // The source's UID: stable across runs, for order and identity.
  std::string uid;
  // Title (the display name), type (desktopCalendarType of its backend) and
  // whether the service lets the user change it.
  Calendar calendar;
  // The user's own addresses for the calendar's account, as the service
  // holds them (with or without "mailto:").
  std::vector<std::string> userAddresses;
  // One VCALENDAR: the VTIMEZONEs the events refer to, then every single
  // VEVENT that occurs in the window asked for and every recurring event
  // whole (its master and every override, wherever they lie), ordered by
  // UID and RECURRENCE-ID, each as the service holds it. Digest it as a
  // calendar file: the window and the cap of occurrences bound the series.
  std::string ics;
  bool operator==(const DesktopCalendar&) const = default;
};

// The calendar type a backend of the service stands for: "local" 0;
// "caldav", "google" 1; "ews", "exchange", "microsoft365" 2; "webcal" 3;
// "contacts" (birthdays) 4; any other backend -1, a kind nobody knows.
CalendarKind desktopCalendarType(std::string_view backend);

// A VEVENT of the service with what orders it.
struct DesktopComponent {
  std::string uid;
  std::string recurrenceId;  // "" for a master or a single event
  std::string text;
};

// The VCALENDAR of `zones` (VTIMEZONE texts, in their order) and
// `components`, ordered by UID, then masters first, then by RECURRENCE-ID,
// so that the same events give the same text whatever order the service
// returned them in. Every line ends in CRLF.
std::string desktopCalendarText(const std::vector<std::string>& zones,
                                std::vector<DesktopComponent> components);

// The beginnings of the bus names of the service's registry of sources and
// of its calendar factory: the names end in a version of their interface,
// which the plugin's client library knows.
const std::vector<std::string>& desktopServices();

// Every enabled calendar of the running service, in order of UID, each with
// the events of [start, end) (seconds since 1970); nothing when `env`'s world
// has no session bus, no service on it or no plugin (datewise-desktop.so in
// its plugin directory). Takes at most a few seconds in all: a calendar that
// has not answered by its share of them is left out, and a service that does
// not answer gives nothing. Texts are valid UTF-8. Never prints; never
// throws. The plugin's client library connects to the session bus of the
// process; the world's bus decides whether it is asked at all.
std::optional<std::vector<DesktopCalendar>> readDesktopCalendars(const Env& env, double start,
                                                                 double end);

// The same with the plugin at `pluginPath`. A process loads one plugin and
// keeps it: a later call with another path answers from the first.
std::optional<std::vector<DesktopCalendar>> readDesktopCalendarsFrom(const Env& env,
                                                                     const std::string& pluginPath,
                                                                     double start, double end);

}  // namespace calendar
