// datewise-desktop.so: reads the enabled calendars of the desktop calendar
// service (evolution-data-server) through its client library. The only file
// of the project that knows GLib or libecal; it hands plain C values to the
// store (DesktopPlugin.h), which does all the rest: order, kinds, the
// calendar text, digesting and answering the window.
#include <libecal/libecal.h>
#include <libical/ical.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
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

// Each query's answer, or nothing when the service gave none (an error, or
// the calendar's time ran out).
std::optional<std::vector<Ref<ICalComponent>>> query(ECalClient* client, const std::string& sexp,
                                                     GCancellable* cancellable) {
  GSList* list = nullptr;
  GError* error = nullptr;
  if (!e_cal_client_get_object_list_sync(client, sexp.c_str(), &list, cancellable, &error)) {
    g_clear_error(&error);
    return std::nullopt;
  }
  std::vector<Ref<ICalComponent>> out;
  for (GSList* l = list; l != nullptr; l = l->next) out.emplace_back(I_CAL_COMPONENT(l->data));
  g_slist_free(list);
  return out;
}

// The window's single events, and every recurring series whole, as a
// calendar file holds it. The service is never asked whether a series
// occurs in the window: it finds out from the series' first occurrence
// onwards, one occurrence at a time, and a rule such as FREQ=SECONDLY keeps
// it busy for minutes, during which it answers nothing else of that
// calendar, not even a question for all of it. The store expands the series
// instead, bounded by the window and its cap of occurrences. The service
// counts an override as recurring, so a series comes with all its
// overrides: the service matches each component on its own, and an
// override moved into the window would come without its master, one moved
// out of it without the occurrence it replaced. False when a question got no
// answer: half a calendar would bring back the occurrences its overrides
// replace.
bool readComponents(ECalClient* client, double start, double end, GCancellable* cancellable,
                    std::vector<Component>& components, std::vector<std::string>& zones) {
  const std::string range = windowQuery(start, end);
  if (range.empty()) return true;
  ComponentSet set;
  for (const std::string& sexp :
       {"(and (not (has-recurrences?)) " + range + ")", std::string("(has-recurrences?)")}) {
    const auto found = query(client, sexp, cancellable);
    if (!found) return false;
    for (const auto& c : *found) set.add(native(c.get()));
  }
  GError* error = nullptr;
  for (const std::string& tzid : set.tzids()) {
    ICalTimezone* zone = nullptr;  // owned by the client
    if (!e_cal_client_get_timezone_sync(client, tzid.c_str(), &zone, cancellable, &error)) {
      const bool late = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
      g_clear_error(&error);
      if (late) return false;
      continue;
    }
    auto* native = static_cast<icaltimezone*>(i_cal_object_get_native(I_CAL_OBJECT(zone)));
    icalcomponent* definition = native != nullptr ? icaltimezone_get_component(native) : nullptr;
    if (definition != nullptr) zones.push_back(zoneText(definition, tzid));
  }
  components = set.take();
  return true;
}

void addAddress(std::vector<std::string>& addresses, std::string address) {
  if (!address.empty() &&
      std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
    addresses.push_back(std::move(address));
  }
}

// An address is what has something on both sides of one "@" and no white
// space; a login such as "alice" is not.
bool isAddress(const std::string& text) {
  const std::size_t at = text.find('@');
  return at != std::string::npos && at > 0 && at + 1 < text.size() &&
         text.find('@', at + 1) == std::string::npos &&
         std::none_of(text.begin(), text.end(),
                      [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

// The addresses of the account a calendar of a collection belongs to (an
// account of the desktop's online accounts, or a collection account made in
// the mail program): the collection's identity, the authentication user and
// the address of each mail identity of the same account, each where it is
// an address. The backend's own address is filled in only in some online
// states, and the service rewrites the identity to the login, which need
// not be an address.
void addCollectionAddresses(ESourceRegistry* registry, ESource* source,
                            std::vector<std::string>& addresses) {
  Ref<ESource> collection(
      e_source_registry_find_extension(registry, source, E_SOURCE_EXTENSION_COLLECTION));
  if (!collection) return;
  auto addIfAddress = [&addresses](std::string text) {
    if (isAddress(text)) addAddress(addresses, std::move(text));
  };
  addIfAddress(takeGText(e_source_collection_dup_identity(E_SOURCE_COLLECTION(
      e_source_get_extension(collection.get(), E_SOURCE_EXTENSION_COLLECTION)))));
  if (e_source_has_extension(collection.get(), E_SOURCE_EXTENSION_AUTHENTICATION)) {
    addIfAddress(takeGText(e_source_authentication_dup_user(E_SOURCE_AUTHENTICATION(
        e_source_get_extension(collection.get(), E_SOURCE_EXTENSION_AUTHENTICATION)))));
  }
  const char* account = e_source_get_uid(collection.get());
  GList* identities = e_source_registry_list_sources(registry, E_SOURCE_EXTENSION_MAIL_IDENTITY);
  for (GList* l = identities; l != nullptr; l = l->next) {
    ESource* identity = E_SOURCE(l->data);
    if (g_strcmp0(e_source_get_parent(identity), account) != 0) continue;
    auto* mail =
        E_SOURCE_MAIL_IDENTITY(e_source_get_extension(identity, E_SOURCE_EXTENSION_MAIL_IDENTITY));
    addIfAddress(takeGText(e_source_mail_identity_dup_address(mail)));
    if (GHashTable* aliases = e_source_mail_identity_get_aliases_as_hash_table(mail)) {
      std::vector<std::string> sorted;
      GHashTableIter it;
      gpointer key = nullptr;
      g_hash_table_iter_init(&it, aliases);
      while (g_hash_table_iter_next(&it, &key, nullptr)) {
        sorted.emplace_back(static_cast<const char*>(key));
      }
      g_hash_table_unref(aliases);
      std::sort(sorted.begin(), sorted.end());
      for (std::string& alias : sorted) addIfAddress(std::move(alias));
    }
  }
  g_list_free_full(identities, g_object_unref);
}

// The addresses the service holds as the user's for this calendar: what the
// backend reports for the account, the address set on a WebDAV source, and
// those of the collection account it belongs to.
std::vector<std::string> userAddresses(ESourceRegistry* registry, ESource* source,
                                       ECalClient* client, GCancellable* cancellable) {
  std::vector<std::string> addresses;
  gchar* value = nullptr;
  GError* error = nullptr;
  if (e_client_get_backend_property_sync(E_CLIENT(client), E_CAL_BACKEND_PROPERTY_CAL_EMAIL_ADDRESS,
                                         &value, cancellable, &error)) {
    addAddress(addresses, takeGText(value));
  } else {
    g_clear_error(&error);
  }
  if (e_source_has_extension(source, E_SOURCE_EXTENSION_WEBDAV_BACKEND)) {
    auto* webdav =
        E_SOURCE_WEBDAV(e_source_get_extension(source, E_SOURCE_EXTENSION_WEBDAV_BACKEND));
    addAddress(addresses, takeGText(e_source_webdav_dup_email_address(webdav)));
  }
  addCollectionAddresses(registry, source, addresses);
  return addresses;
}

std::string backendName(ESource* source) {
  auto* backend = E_SOURCE_BACKEND(e_source_get_extension(source, E_SOURCE_EXTENSION_CALENDAR));
  const char* name = e_source_backend_get_backend_name(backend);
  return name != nullptr ? name : "";
}

bool readCalendar(ESourceRegistry* registry, ESource* source, double start, double end,
                  GCancellable* cancellable, CalendarData& out) {
  GError* error = nullptr;
  // Not waiting for a remote calendar to go online: what the service has
  // cached answers at once.
  Ref<EClient> client(e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS,
                                                static_cast<guint32>(-1), cancellable, &error));
  if (!client) {
    g_clear_error(&error);
    return false;
  }
  auto* cal = E_CAL_CLIENT(client.get());
  out.uid = e_source_get_uid(source);
  out.title = takeGText(e_source_dup_display_name(source));
  out.backend = backendName(source);
  out.readOnly = e_client_is_readonly(client.get());
  out.addresses = userAddresses(registry, source, cal, cancellable);
  return readComponents(cal, start, end, cancellable, out.components, out.zones);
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

using Clock = std::chrono::steady_clock;

// Cancels a cancellable at a point in time, unless destroyed first. The
// service's client library waits for each answer with the cancellable it is
// given, and with nothing else shorter than its own 25 seconds (or a remote
// server's 90).
class CancelTimer {
 public:
  CancelTimer(GCancellable* cancellable, Clock::time_point at)
      : thread_([this, cancellable, at] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!woken_.wait_until(lock, at, [this] { return done_; })) {
            g_cancellable_cancel(cancellable);
          }
        }) {}
  CancelTimer(const CancelTimer&) = delete;
  CancelTimer& operator=(const CancelTimer&) = delete;
  ~CancelTimer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    woken_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  bool done_ = false;
  std::thread thread_;
};

int millisecondsLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 1, INT_MAX));
}

std::vector<std::string> busNames(GDBusConnection* bus, const char* method,
                                  GCancellable* cancellable, Clock::time_point deadline) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, nullptr,
      G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, millisecondsLeft(deadline), cancellable,
      &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    return {};
  }
  std::vector<std::string> names;
  GVariantIter* it = nullptr;
  const gchar* name = nullptr;
  g_variant_get(reply, "(as)", &it);
  while (g_variant_iter_loop(it, "&s", &name)) names.emplace_back(name);
  g_variant_iter_free(it);
  g_variant_unref(reply);
  return names;
}

// Whether the registry of sources answers. Making the library's registry
// object waits up to 25 seconds for it, whatever cancellable it is given, so
// the registry is asked first, on the connection the library will use: each
// name of it, running or startable, must answer a ping in time.
bool registryAnswers(GDBusConnection* bus, GCancellable* cancellable, Clock::time_point deadline) {
  constexpr std::string_view kPrefix = "org.gnome.evolution.dataserver.Sources";
  std::set<std::string> names;
  for (const char* method : {"ListNames", "ListActivatableNames"}) {
    for (std::string& name : busNames(bus, method, cancellable, deadline)) {
      if (name.compare(0, kPrefix.size(), kPrefix) == 0) names.insert(std::move(name));
    }
  }
  if (names.empty()) return false;
  for (const std::string& name : names) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, name.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
        G_DBUS_CALL_FLAGS_NONE, millisecondsLeft(deadline), cancellable, &error);
    if (reply == nullptr) {
      g_clear_error(&error);
      return false;
    }
    g_variant_unref(reply);
  }
  return true;
}

int readAll(double start, double end, double budget, DatewiseDesktopSink sink, void* context) {
  // NaN or less than nothing: no time at all.
  const double seconds = budget > 0 ? std::min(budget, 3600.0) : 0.0;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  GError* error = nullptr;
  // The library's own connection to the session bus, made here so that its
  // wait is bounded too: the library then shares it. Kept until the end, as
  // the library keeps only a weak reference.
  Ref<GDBusConnection> bus;
  {
    Ref<GCancellable> cancellable(g_cancellable_new());
    CancelTimer timer(cancellable.get(), deadline);
    bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable.get(), &error));
    if (!bus || !registryAnswers(bus.get(), cancellable.get(), deadline)) {
      g_clear_error(&error);
      return 1;
    }
  }
  Ref<ESourceRegistry> registry(e_source_registry_new_sync(nullptr, &error));
  if (!registry) {
    g_clear_error(&error);
    return 1;
  }
  const std::unique_ptr<GList, void (*)(GList*)> enabled(
      e_source_registry_list_enabled(registry.get(), E_SOURCE_EXTENSION_CALENDAR),
      [](GList* list) { g_list_free_full(list, g_object_unref); });
  // Each calendar may take its share of what is left: the rest over the
  // calendars still to read, so that one that does not answer leaves the
  // others their time, and time one does not need goes to those after it.
  std::size_t left = g_list_length(enabled.get());
  for (GList* l = enabled.get(); l != nullptr; l = l->next, --left) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) break;
    Ref<GCancellable> cancellable(g_cancellable_new());
    CalendarData data;
    bool read;
    {
      CancelTimer timer(cancellable.get(), now + (deadline - now) / static_cast<Clock::rep>(left));
      read = readCalendar(registry.get(), E_SOURCE(l->data), start, end, cancellable.get(), data);
    }
    if (read) emit(data, sink, context);
  }
  return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int datewise_desktop_read(
    int abi, double start, double end, double budget, DatewiseDesktopSink sink, void* context) {
  if (abi != DATEWISE_DESKTOP_ABI || sink == nullptr) return 1;
  quietGlib();
  try {
    return readAll(start, end, budget, sink, context);
  } catch (...) {
    // Out of memory, or no thread for the timer: no exception crosses into
    // the caller's C interface.
    return 1;
  }
}

static_assert(std::is_same_v<decltype(&datewise_desktop_read), DatewiseDesktopRead>);
