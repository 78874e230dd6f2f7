// datewise-desktop.so: reads the enabled calendars of the desktop calendar
// service (evolution-data-server) through its client library. The only file
// of the project that knows GLib or libecal; it hands plain C values to the
// store (DesktopPlugin.h), which does all the rest: order, kinds, the
// calendar text, digesting and answering the window.
#include <libecal/libecal.h>
#include <libical/ical.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "calendar/desktop/DesktopPlugin.h"

namespace {

// The service matches a floating time or a date in a zone of its own; the
// store reads them in the process's zone. A query this much wider on both
// sides misses none of them (no zone is more than 14 hours from UTC); the
// store drops what lies outside the window.
constexpr double kZoneMargin = 2 * 86400;

// make-time wants four-digit years.
constexpr double kFirstTime = -30610224000.0;  // 1000-01-01T00:00:00Z
constexpr double kLastTime = 253402300799.0;   // 9999-12-31T23:59:59Z

template <typename T>
struct Unref {
  void operator()(T* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <typename T>
using Ref = std::unique_ptr<T, Unref<T>>;

// The library's own text, freed the way it was allocated.
std::string takeIcalText(char* text) {
  std::string out = text != nullptr ? text : "";
  if (text != nullptr) icalmemory_free_buffer(text);
  return out;
}

std::string takeGText(gchar* text) {
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

// The plugin never prints: GLib's warnings go nowhere. Set once, as GLib
// allows.
GLogWriterOutput discardLog(GLogLevelFlags, const GLogField*, gsize, gpointer) {
  return G_LOG_WRITER_HANDLED;
}
void discardText(const gchar*) {}
void quietGlib() {
  static bool done = false;
  if (done) return;
  done = true;
  g_log_set_writer_func(discardLog, nullptr, nullptr);
  g_set_printerr_handler(discardText);
}

std::string makeTime(double seconds) {
  seconds = std::clamp(std::floor(seconds), kFirstTime, kLastTime);
  return takeGText(isodate_from_time_t(static_cast<time_t>(seconds)));
}

std::string windowQuery(double start, double end) {
  // NaN bounds would clamp to nonsense; an empty window asks for nothing.
  if (!(start < end)) return "";
  return "(occur-in-time-range? (make-time \"" + makeTime(start - kZoneMargin) +
         "\") (make-time \"" + makeTime(std::ceil(end) + kZoneMargin) + "\"))";
}

struct Component {
  std::string uid, recurrenceId, text;
};

struct CalendarData {
  std::string uid, title, backend;
  bool readOnly = true;
  std::vector<std::string> addresses;
  std::vector<std::string> zones;
  std::vector<Component> components;
};

bool isRecurring(icalcomponent* c) {
  return icalcomponent_get_first_property(c, ICAL_RRULE_PROPERTY) != nullptr ||
         icalcomponent_get_first_property(c, ICAL_RDATE_PROPERTY) != nullptr ||
         icalcomponent_get_first_property(c, ICAL_RECURRENCEID_PROPERTY) != nullptr;
}

// Gathers components, and the zones they refer to, by their native handles.
class ComponentSet {
 public:
  void add(icalcomponent* c) {
    if (c == nullptr || icalcomponent_isa(c) != ICAL_VEVENT_COMPONENT) return;
    Component item;
    const char* uid = icalcomponent_get_uid(c);
    item.uid = uid != nullptr ? uid : "";
    if (icalproperty* rid = icalcomponent_get_first_property(c, ICAL_RECURRENCEID_PROPERTY)) {
      item.recurrenceId = takeIcalText(icalproperty_get_value_as_string_r(rid));
    }
    item.text = takeIcalText(icalcomponent_as_ical_string_r(c));
    for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_ANY_PROPERTY); p != nullptr;
         p = icalcomponent_get_next_property(c, ICAL_ANY_PROPERTY)) {
      icalparameter* tzid = icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER);
      if (tzid != nullptr && icalparameter_get_tzid(tzid) != nullptr) {
        tzids_.insert(icalparameter_get_tzid(tzid));
      }
    }
    components_.push_back(std::move(item));
  }

  std::vector<Component> take() { return std::move(components_); }
  const std::set<std::string>& tzids() const { return tzids_; }

 private:
  std::vector<Component> components_;
  std::set<std::string> tzids_;
};

// The definition as the events name it: the service may answer a TZID with
// a zone it knows under another name (its own prefix on an IANA name), and
// a VTIMEZONE that no TZID refers to would define nothing.
std::string zoneText(icalcomponent* definition, const std::string& tzid) {
  icalproperty* own = icalcomponent_get_first_property(definition, ICAL_TZID_PROPERTY);
  if (own != nullptr && icalproperty_get_tzid(own) != nullptr &&
      tzid == icalproperty_get_tzid(own)) {
    return takeIcalText(icalcomponent_as_ical_string_r(definition));
  }
  icalcomponent* renamed = icalcomponent_new_clone(definition);
  icalproperty* property = icalcomponent_get_first_property(renamed, ICAL_TZID_PROPERTY);
  if (property != nullptr) {
    icalproperty_set_tzid(property, tzid.c_str());
  } else {
    icalcomponent_add_property(renamed, icalproperty_new_tzid(tzid.c_str()));
  }
  std::string text = takeIcalText(icalcomponent_as_ical_string_r(renamed));
  icalcomponent_free(renamed);
  return text;
}

icalcomponent* native(ICalComponent* component) {
  return static_cast<icalcomponent*>(i_cal_object_get_native(I_CAL_OBJECT(component)));
}

// Every component of the series `uid`: its master and all its overrides,
// wherever they lie. False when the service cannot give them.
bool addSeries(ECalClient* client, const std::string& uid, ComponentSet& out) {
  GSList* list = nullptr;
  GError* error = nullptr;
  if (!e_cal_client_get_objects_for_uid_sync(client, uid.c_str(), &list, nullptr, &error)) {
    g_clear_error(&error);
    return false;
  }
  for (GSList* l = list; l != nullptr; l = l->next) {
    out.add(native(e_cal_component_get_icalcomponent(E_CAL_COMPONENT(l->data))));
  }
  g_slist_free_full(list, g_object_unref);
  return true;
}

// The window's components. The service matches each component on its own:
// an override moved into the window comes without its master, and an
// override moved out of it need not come with a master that still occurs
// there, which would then bring back the occurrence the override replaced.
// A series met in the window therefore comes back whole, as a calendar file
// holds it.
std::vector<Component> readComponents(ECalClient* client, double start, double end,
                                      std::vector<std::string>& zones) {
  const std::string query = windowQuery(start, end);
  if (query.empty()) return {};
  GSList* list = nullptr;
  GError* error = nullptr;
  if (!e_cal_client_get_object_list_sync(client, query.c_str(), &list, nullptr, &error)) {
    g_clear_error(&error);
    return {};
  }
  ComponentSet set;
  std::map<std::string, std::vector<icalcomponent*>> series;
  for (GSList* l = list; l != nullptr; l = l->next) {
    icalcomponent* c = native(I_CAL_COMPONENT(l->data));
    const char* uid = icalcomponent_get_uid(c);
    if (uid != nullptr && isRecurring(c)) {
      series[uid].push_back(c);
    } else {
      set.add(c);
    }
  }
  for (const auto& [uid, found] : series) {
    if (addSeries(client, uid, set)) continue;
    for (icalcomponent* c : found) set.add(c);
  }
  g_slist_free_full(list, g_object_unref);
  for (const std::string& tzid : set.tzids()) {
    ICalTimezone* zone = nullptr;  // owned by the client
    if (!e_cal_client_get_timezone_sync(client, tzid.c_str(), &zone, nullptr, &error)) {
      g_clear_error(&error);
      continue;
    }
    auto* native = static_cast<icaltimezone*>(i_cal_object_get_native(I_CAL_OBJECT(zone)));
    icalcomponent* definition = native != nullptr ? icaltimezone_get_component(native) : nullptr;
    if (definition != nullptr) zones.push_back(zoneText(definition, tzid));
  }
  return set.take();
}

// The addresses the service holds as the user's for this calendar: what the
// backend reports for the account, and the address set on a WebDAV source.
std::vector<std::string> userAddresses(ESource* source, ECalClient* client) {
  std::vector<std::string> addresses;
  auto add = [&addresses](std::string address) {
    if (!address.empty() &&
        std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
      addresses.push_back(std::move(address));
    }
  };
  gchar* value = nullptr;
  GError* error = nullptr;
  if (e_client_get_backend_property_sync(E_CLIENT(client), E_CAL_BACKEND_PROPERTY_CAL_EMAIL_ADDRESS,
                                         &value, nullptr, &error)) {
    add(takeGText(value));
  } else {
    g_clear_error(&error);
  }
  if (e_source_has_extension(source, E_SOURCE_EXTENSION_WEBDAV_BACKEND)) {
    auto* webdav =
        E_SOURCE_WEBDAV(e_source_get_extension(source, E_SOURCE_EXTENSION_WEBDAV_BACKEND));
    add(takeGText(e_source_webdav_dup_email_address(webdav)));
  }
  return addresses;
}

std::string backendName(ESource* source) {
  auto* backend = E_SOURCE_BACKEND(e_source_get_extension(source, E_SOURCE_EXTENSION_CALENDAR));
  const char* name = e_source_backend_get_backend_name(backend);
  return name != nullptr ? name : "";
}

bool readCalendar(ESource* source, double start, double end, CalendarData& out) {
  GError* error = nullptr;
  // Not waiting for a remote calendar to go online: what the service has
  // cached answers at once.
  Ref<EClient> client(e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS,
                                                static_cast<guint32>(-1), nullptr, &error));
  if (!client) {
    g_clear_error(&error);
    return false;
  }
  auto* cal = E_CAL_CLIENT(client.get());
  out.uid = e_source_get_uid(source);
  out.title = takeGText(e_source_dup_display_name(source));
  out.backend = backendName(source);
  out.readOnly = e_client_is_readonly(client.get());
  out.addresses = userAddresses(source, cal);
  out.components = readComponents(cal, start, end, out.zones);
  return true;
}

void emit(const CalendarData& data, DatewiseDesktopSink sink, void* context) {
  std::vector<const char*> addresses, zones;
  for (const std::string& a : data.addresses) addresses.push_back(a.c_str());
  for (const std::string& z : data.zones) zones.push_back(z.c_str());
  std::vector<DatewiseDesktopComponent> components;
  for (const Component& c : data.components) {
    components.push_back({c.uid.c_str(), c.recurrenceId.c_str(), c.text.c_str()});
  }
  const DatewiseDesktopCalendar calendar{
      data.uid.c_str(),  data.title.c_str(), data.backend.c_str(), data.readOnly ? 1 : 0,
      addresses.data(),  addresses.size(),   zones.data(),         zones.size(),
      components.data(), components.size()};
  sink(context, &calendar);
}

int readAll(double start, double end, DatewiseDesktopSink sink, void* context) {
  GError* error = nullptr;
  Ref<ESourceRegistry> registry(e_source_registry_new_sync(nullptr, &error));
  if (!registry) {
    g_clear_error(&error);
    return 1;
  }
  GList* enabled = e_source_registry_list_enabled(registry.get(), E_SOURCE_EXTENSION_CALENDAR);
  for (GList* l = enabled; l != nullptr; l = l->next) {
    CalendarData data;
    if (readCalendar(E_SOURCE(l->data), start, end, data)) emit(data, sink, context);
  }
  g_list_free_full(enabled, g_object_unref);
  return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int datewise_desktop_read(
    int abi, double start, double end, DatewiseDesktopSink sink, void* context) {
  if (abi != DATEWISE_DESKTOP_ABI || sink == nullptr) return 1;
  quietGlib();
  try {
    return readAll(start, end, sink, context);
  } catch (...) {
    // Out of memory: no exception crosses into the caller's C interface.
    return 1;
  }
}

static_assert(std::is_same_v<decltype(&datewise_desktop_read), DatewiseDesktopRead>);
