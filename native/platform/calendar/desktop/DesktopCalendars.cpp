#include "calendar/desktop/DesktopCalendars.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "calendar/Plugins.h"
#include "calendar/StoreText.h"
#include "calendar/bus/SessionBus.h"
#include "calendar/desktop/DesktopPlugin.h"

namespace calendar {

namespace {

// The bus daemon answers at once; this bounds only a bus that hangs.
constexpr int kBusTimeoutMs = 2000;

// What the desktop source may take in all, the question to the bus daemon
// included: a calendar whose server or service does not answer costs this
// at most, and the others' answers stand.
constexpr std::chrono::milliseconds kBudget{5000};

struct Collector {
  std::vector<DesktopCalendar> calendars;
  bool failed = false;
};

std::string text(const char* s) { return repairUtf8(s != nullptr ? s : ""); }

std::vector<std::string> texts(const char* const* items, std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(text(items[i]));
  return out;
}

DesktopCalendar convert(const DatewiseDesktopCalendar& in) {
  DesktopCalendar out;
  out.uid = text(in.uid);
  out.calendar.title = text(in.title);
  out.calendar.type = desktopCalendarType(in.backend != nullptr ? in.backend : "");
  out.calendar.allowsContentModifications = in.readOnly == 0;
  out.userAddresses = texts(in.addresses, in.addressCount);
  std::vector<DesktopComponent> components;
  for (std::size_t i = 0; i < in.componentCount; ++i) {
    const DatewiseDesktopComponent& c = in.components[i];
    components.push_back({text(c.uid), text(c.recurrenceId), text(c.text)});
  }
  out.ics = desktopCalendarText(texts(in.zones, in.zoneCount), std::move(components));
  return out;
}

// Called by the plugin through its C interface: nothing may escape.
void collect(void* context, const DatewiseDesktopCalendar* calendar) {
  auto* collector = static_cast<Collector*>(context);
  try {
    collector->calendars.push_back(convert(*calendar));
  } catch (...) {
    collector->failed = true;
  }
}

// The plugin's entry point, loaded once per process.
DatewiseDesktopRead loadPlugin(const Env& env, const std::string& path) {
  static std::once_flag once;
  static DatewiseDesktopRead read = nullptr;
  std::call_once(once, [&env, &path] {
    read = reinterpret_cast<DatewiseDesktopRead>(
        loadWholeLibrary(env, path, DATEWISE_DESKTOP_READ_SYMBOL));
  });
  return read;
}

// Component texts end in CRLF as the library writes them; a text that does
// not is ended here so that END:VCALENDAR stays a line of its own.
void appendLines(std::string& out, const std::string& text) {
  out += text;
  if (!text.empty() && text.back() != '\n') out += "\r\n";
}

}  // namespace

const std::vector<std::string>& desktopServices() {
  static const std::vector<std::string> names = {"org.gnome.evolution.dataserver.Sources",
                                                 "org.gnome.evolution.dataserver.Calendar"};
  return names;
}

CalendarKind desktopCalendarType(std::string_view backend) {
  if (backend == "local") return CalendarKind::local;
  if (backend == "caldav" || backend == "google") return CalendarKind::calDav;
  if (backend == "ews" || backend == "exchange" || backend == "microsoft365") {
    return CalendarKind::exchange;
  }
  if (backend == "webcal") return CalendarKind::subscription;
  if (backend == "contacts") return CalendarKind::birthday;
  return CalendarKind{-1};
}

std::string desktopCalendarText(const std::vector<std::string>& zones,
                                std::vector<DesktopComponent> components) {
  std::stable_sort(components.begin(), components.end(),
                   [](const DesktopComponent& a, const DesktopComponent& b) {
                     if (a.uid != b.uid) return a.uid < b.uid;
                     return a.recurrenceId < b.recurrenceId;
                   });
  std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//datewise//desktop//EN\r\n";
  for (const std::string& zone : zones) appendLines(out, zone);
  for (const DesktopComponent& c : components) appendLines(out, c.text);
  out += "END:VCALENDAR\r\n";
  return out;
}

std::optional<std::vector<DesktopCalendar>> readDesktopCalendars(const Env& env, double start,
                                                                 double end) {
  try {
    const std::string directory = env.pluginDirectory();
    if (directory.empty()) return std::nullopt;
    return readDesktopCalendarsFrom(env, directory + "/datewise-desktop.so", start, end);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::vector<DesktopCalendar>> readDesktopCalendarsFrom(const Env& env,
                                                                     const std::string& pluginPath,
                                                                     double start, double end) {
  try {
    const auto began = std::chrono::steady_clock::now();
    // Cheapest first: the environment, one stat, then a few bytes with the
    // bus daemon; the plugin's libraries only when the service is there.
    const auto bus = bus::sessionBus(env);
    if (!bus || env.kindOf(pluginPath) != PathKind::file ||
        bus::findServices(*bus, desktopServices(), kBusTimeoutMs) != bus::Services::present) {
      return std::nullopt;
    }
    const DatewiseDesktopRead read = loadPlugin(env, pluginPath);
    if (read == nullptr) return std::nullopt;
    Collector collector;
    const std::chrono::duration<double> left = kBudget - (std::chrono::steady_clock::now() - began);
    if (read(DATEWISE_DESKTOP_ABI, start, end, left.count(), collect, &collector) != 0 ||
        collector.failed) {
      return std::nullopt;
    }
    std::sort(collector.calendars.begin(), collector.calendars.end(),
              [](const DesktopCalendar& a, const DesktopCalendar& b) { return a.uid < b.uid; });
    return std::move(collector.calendars);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace calendar
