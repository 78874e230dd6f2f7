#include "calendar/kde/KdeCalendars.h"

#include <algorithm>
#include <mutex>

#include "calendar/Plugins.h"
#include "calendar/StoreText.h"
#include "calendar/bus/SessionBus.h"
#include "calendar/kde/KdePlugin.h"

namespace calendar {

namespace {

// The bus daemon and a running service answer at once; this bounds a bus or
// a service that hangs.
constexpr int kBusTimeoutMs = 1000;
// The whole of the service's answer: a hung service costs no more.
constexpr int kServiceTimeoutMs = 3000;

struct Collector {
  std::vector<KdeCalendar> calendars;
  bool failed = false;
};

std::string text(const char* s) { return repairUtf8(s != nullptr ? s : ""); }

// Called by the plugin through its C interface: nothing may escape.
void collect(void* context, const DatewiseKdeCollection* in) {
  auto* collector = static_cast<Collector*>(context);
  try {
    KdeCalendar out;
    out.id = in->id;
    out.resource = text(in->resource);
    out.calendar.title = text(in->title);
    out.calendar.type = kdeCalendarType(out.resource, text(in->remoteId));
    out.calendar.allowsContentModifications = in->writable != 0;
    out.ics = text(in->ics);
    collector->calendars.push_back(std::move(out));
  } catch (...) {
    collector->failed = true;
  }
}

// The plugin's entry point, loaded once per process (Qt cannot be unloaded).
DatewiseKdeRead loadPlugin(const Env& env, const std::string& path) {
  static std::once_flag once;
  static DatewiseKdeRead read = nullptr;
  std::call_once(once, [&env, &path] {
    read = reinterpret_cast<DatewiseKdeRead>(loadWholeLibrary(env, path, DATEWISE_KDE_READ_SYMBOL));
  });
  return read;
}

// The agent type of an instance: its id without the instance number
// (akonadi_google_resource_0), or the id itself for an agent of which there
// is one (akonadi_birthdays_resource).
std::string_view typeOf(std::string_view resource) {
  const std::size_t underscore = resource.rfind('_');
  if (underscore == std::string_view::npos || underscore + 1 == resource.size()) return resource;
  const std::string_view number = resource.substr(underscore + 1);
  const bool digits =
      std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
  return digits ? resource.substr(0, underscore) : resource;
}

}  // namespace

CalendarKind kdeCalendarType(std::string_view resource, std::string_view remoteId) {
  const std::string_view type = typeOf(resource);
  if (type == "akonadi_google_resource" || type == "akonadi_davgroupware_resource") {
    return CalendarKind::calDav;
  }
  if (type == "akonadi_ews_resource") return CalendarKind::exchange;
  if (type == "akonadi_ical_resource" || type == "akonadi_icaldir_resource") {
    std::string scheme(remoteId.substr(0, remoteId.find(':')));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    const bool remote =
        remoteId.find("://") != std::string_view::npos &&
        (scheme == "http" || scheme == "https" || scheme == "webcal" || scheme == "webcals");
    return remote ? CalendarKind::subscription : CalendarKind::local;
  }
  if (type == "akonadi_birthdays_resource") return CalendarKind::birthday;
  return CalendarKind{-1};
}

const std::string& kdeService() {
  static const std::string name = "org.freedesktop.Akonadi.Control";
  return name;
}

std::optional<std::vector<KdeCalendar>> readKdeCalendars(const Env& env,
                                                         const std::vector<std::string>& skip) {
  try {
    const std::string directory = env.pluginDirectory();
    if (directory.empty()) return std::nullopt;
    return readKdeCalendarsFrom(env, directory + "/datewise-kde.so", skip);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::vector<KdeCalendar>> readKdeCalendarsFrom(const Env& env,
                                                             const std::string& pluginPath,
                                                             const std::vector<std::string>& skip) {
  try {
    // Cheapest first, as for the desktop service; and only a service that
    // runs: asking one that the bus could start would start it.
    const auto bus = bus::sessionBus(env);
    // The question is the one the client library asks first, and without
    // a bound: a control process that does not answer it in time would
    // hold the library for minutes.
    const bus::Call call{kdeService(), "/AgentManager", "org.freedesktop.Akonadi.AgentManager",
                         "agentTypes"};
    if (!bus || env.kindOf(pluginPath) != PathKind::file ||
        bus::askService(*bus, call, kBusTimeoutMs) != bus::Services::present) {
      return std::nullopt;
    }
    const DatewiseKdeRead read = loadPlugin(env, pluginPath);
    if (read == nullptr) return std::nullopt;
    std::vector<const char*> skipped;
    for (const std::string& s : skip) skipped.push_back(s.c_str());
    Collector collector;
    if (read(DATEWISE_KDE_ABI, skipped.data(), skipped.size(), kServiceTimeoutMs, collect,
             &collector) != 0 ||
        collector.failed) {
      return std::nullopt;
    }
    std::sort(collector.calendars.begin(), collector.calendars.end(),
              [](const KdeCalendar& a, const KdeCalendar& b) { return a.id < b.id; });
    return std::move(collector.calendars);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace calendar
