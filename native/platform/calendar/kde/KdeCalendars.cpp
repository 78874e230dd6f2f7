#include "calendar/kde/KdeCalendars.h"

#include <algorithm>
#include <chrono>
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

std::string text(const char* s) { return repairUtf8(s != nullptr ? s : ""); }

struct Listing {
  std::vector<KdeCollection> collections;
  bool failed = false;
};

// Called by the plugin through its C interface: nothing may escape.
void collect(void* context, const DatewiseKdeCollection* in) {
  auto* listing = static_cast<Listing*>(context);
  try {
    KdeCollection out;
    out.id = in->id;
    out.resource = text(in->resource);
    out.calendar.title = text(in->title);
    out.calendar.type = kdeCalendarType(out.resource, text(in->remoteId));
    out.calendar.allowsContentModifications = in->writable != 0;
    out.items.reserve(in->itemCount);
    for (std::size_t i = 0; i < in->itemCount; ++i) {
      out.items.push_back({in->items[i].id, in->items[i].revision});
    }
    std::sort(out.items.begin(), out.items.end(),
              [](const KdeItem& a, const KdeItem& b) { return a.id < b.id; });
    listing->collections.push_back(std::move(out));
  } catch (...) {
    listing->failed = true;
  }
}

struct Payloads {
  std::vector<KdePayload> payloads;
  bool failed = false;
};

void collectPayload(void* context, const DatewiseKdePayload* in) {
  auto* out = static_cast<Payloads*>(context);
  try {
    out->payloads.push_back({{in->id, in->revision}, text(in->uid), text(in->ics)});
  } catch (...) {
    out->failed = true;
  }
}

struct Plugin {
  DatewiseKdeList list = nullptr;
  DatewiseKdeFetch fetch = nullptr;
};

// The plugin's entry points, loaded once per process (Qt cannot be
// unloaded).
const Plugin& loadPlugin(const Env& env, const std::string& path) {
  static std::once_flag once;
  static Plugin plugin;
  std::call_once(once, [&env, &path] {
    auto* list =
        reinterpret_cast<DatewiseKdeList>(loadWholeLibrary(env, path, DATEWISE_KDE_LIST_SYMBOL));
    // The library stays loaded: its second symbol is looked up in it.
    auto* fetch = list != nullptr ? reinterpret_cast<DatewiseKdeFetch>(
                                        loadWholeLibrary(env, path, DATEWISE_KDE_FETCH_SYMBOL))
                                  : nullptr;
    if (fetch != nullptr) plugin = {list, fetch};
  });
  return plugin;
}

// The plugin's calls, within one budget for them all.
class PluginService final : public KdeService {
 public:
  PluginService(const Plugin& plugin, std::vector<std::string> skip)
      : plugin_(plugin),
        skip_(std::move(skip)),
        deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(kServiceTimeoutMs)) {
  }

  std::optional<std::vector<KdeCollection>> list() override {
    try {
      const int left = msLeft();
      if (left <= 0) return std::nullopt;
      std::vector<const char*> skipped;
      for (const std::string& s : skip_) skipped.push_back(s.c_str());
      Listing listing;
      if (plugin_.list(DATEWISE_KDE_ABI, skipped.data(), skipped.size(), left, collect, &listing) !=
              0 ||
          listing.failed) {
        return std::nullopt;
      }
      std::sort(listing.collections.begin(), listing.collections.end(),
                [](const KdeCollection& a, const KdeCollection& b) { return a.id < b.id; });
      return std::move(listing.collections);
    } catch (...) {
      return std::nullopt;
    }
  }

  KdePayloads fetch(const std::vector<std::int64_t>& ids) override {
    Payloads out;
    bool complete = false;
    try {
      const int left = msLeft();
      if (left > 0) {
        const std::vector<long long> wanted(ids.begin(), ids.end());
        complete = plugin_.fetch(DATEWISE_KDE_ABI, wanted.data(), wanted.size(), left,
                                 collectPayload, &out) == 0 &&
                   !out.failed;
      }
      std::sort(out.payloads.begin(), out.payloads.end(),
                [](const KdePayload& a, const KdePayload& b) { return a.item.id < b.item.id; });
    } catch (...) {
      complete = false;
    }
    return {std::move(out.payloads), complete};
  }

 private:
  int msLeft() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
  }

  const Plugin& plugin_;
  const std::vector<std::string> skip_;
  const std::chrono::steady_clock::time_point deadline_;
};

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

std::unique_ptr<KdeService> openKdeService(const Env& env, const std::vector<std::string>& skip) {
  try {
    const std::string directory = env.pluginDirectory();
    if (directory.empty()) return nullptr;
    return openKdeServiceFrom(env, directory + "/datewise-kde.so", skip);
  } catch (...) {
    return nullptr;
  }
}

std::unique_ptr<KdeService> openKdeServiceFrom(const Env& env, const std::string& pluginPath,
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
      return nullptr;
    }
    const Plugin& plugin = loadPlugin(env, pluginPath);
    if (plugin.list == nullptr) return nullptr;
    return std::make_unique<PluginService>(plugin, skip);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace calendar
