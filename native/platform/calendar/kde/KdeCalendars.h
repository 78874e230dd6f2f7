// KDE's calendars that only its PIM service (Akonadi) can give: Google,
// Exchange, CalDAV, subscriptions, birthdays, read from the service's cache
// through a plugin, datewise-kde.so, loaded only when the service runs.
//
// The service is never started: where there is no session bus, the service
// is not running or there is no plugin, the answer is "nothing" at once, no
// library is loaded, nothing is printed. A service that hangs costs at most
// the plugin's few seconds. The service is asked first for ids and
// revisions only, then for the contents of the items a lookup needs
// (KdeItems.h keeps the rest between lookups).
//
// Call only once the user has granted access to the calendars.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/CalendarStore.h"
#include "calendar/Env.h"

namespace calendar {

// An item of events: its id and the revision of its content.
struct KdeItem {
  std::int64_t id = 0;
  std::int64_t revision = 0;
  bool operator==(const KdeItem&) const = default;
};

// An event collection of the service, as listed: no item's content yet.
struct KdeCollection {
  // The collection's id and its resource instance: stable, for order and
  // identity.
  std::int64_t id = 0;
  std::string resource;
  Calendar calendar;
  std::vector<KdeItem> items;  // in order of id
  bool operator==(const KdeCollection&) const = default;
};

// One item's content.
struct KdePayload {
  KdeItem item;     // the revision of this content
  std::string uid;  // its event's UID
  std::string ics;  // one VCALENDAR of its event and the zones it uses
};

// What a fetch gave.
struct KdePayloads {
  std::vector<KdePayload> payloads;  // in order of id
  // The service answered for every id in time; otherwise `payloads` holds
  // what came before the time was up.
  bool complete = false;
};

// The running service, as the store asks it: one listing of ids and
// revisions, then the contents of the items it needs. Texts are valid
// UTF-8. Never prints; never throws. All calls together take at most a few
// seconds; once the time is up, each answers nothing (more).
class KdeService {
 public:
  virtual ~KdeService() = default;
  // Every enabled event collection whose resource is not skipped, in order
  // of id; nothing when the service did not answer in time.
  virtual std::optional<std::vector<KdeCollection>> list() = 0;
  // The items of `ids` that the service still holds.
  virtual KdePayloads fetch(const std::vector<std::int64_t>& ids) = 0;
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

// The service running on `env`'s session bus, through the plugin, asked
// about the collections of every resource but `skip` (those read as
// files); nothing when there is no session bus, the service does not run,
// or there is no plugin (datewise-kde.so in `env`'s plugin directory, or at
// `pluginPath`). Nothing is asked of the service before list(). A process
// loads one plugin and keeps it.
std::unique_ptr<KdeService> openKdeService(const Env& env, const std::vector<std::string>& skip);
std::unique_ptr<KdeService> openKdeServiceFrom(const Env& env, const std::string& pluginPath,
                                               const std::vector<std::string>& skip);

}  // namespace calendar
