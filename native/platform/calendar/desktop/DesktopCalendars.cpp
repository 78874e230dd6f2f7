#include "calendar/desktop/DesktopCalendars.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <mutex>

#include "calendar/StoreText.h"
#include "calendar/desktop/DesktopPlugin.h"
#include "calendar/desktop/SessionBus.h"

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

namespace {

// Whether [offset, offset + count * size) lies within `fileSize`, without
// overflow.
bool within(std::uint64_t offset, std::uint64_t count, std::uint64_t size, std::uint64_t fileSize) {
  if (offset > fileSize) return false;
  if (size != 0 && count > (fileSize - offset) / size) return false;
  return true;
}

template <typename T>
T at(std::string_view file, std::uint64_t offset) {
  T value;
  std::memcpy(&value, file.data() + offset, sizeof value);
  return value;
}

}  // namespace

bool elfFileFits(std::string_view file) {
  using Ehdr = ElfW(Ehdr);
  using Phdr = ElfW(Phdr);
  using Shdr = ElfW(Shdr);
  constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
  constexpr unsigned char kData =
      std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
  const std::uint64_t size = file.size();
  if (size < sizeof(Ehdr)) return false;
  const auto header = at<Ehdr>(file, 0);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != kClass ||
      header.e_ident[EI_DATA] != kData || header.e_type != ET_DYN) {
    return false;
  }
  if (header.e_phentsize != sizeof(Phdr) || header.e_phnum == 0 ||
      !within(header.e_phoff, header.e_phnum, sizeof(Phdr), size)) {
    return false;
  }
  for (std::uint64_t i = 0; i < header.e_phnum; ++i) {
    const auto segment = at<Phdr>(file, header.e_phoff + i * sizeof(Phdr));
    if (!within(segment.p_offset, 1, segment.p_filesz, size)) return false;
  }
  if (header.e_shoff == 0) return true;  // no section headers: nothing more to check
  if (header.e_shentsize != sizeof(Shdr) || !within(header.e_shoff, 1, sizeof(Shdr), size)) {
    return false;
  }
  // Past 0xff00 sections the count is kept in the first header's size.
  const std::uint64_t sections =
      header.e_shnum != 0 ? header.e_shnum : at<Shdr>(file, header.e_shoff).sh_size;
  if (!within(header.e_shoff, sections, sizeof(Shdr), size)) return false;
  for (std::uint64_t i = 0; i < sections; ++i) {
    const auto section = at<Shdr>(file, header.e_shoff + i * sizeof(Shdr));
    if (section.sh_type != SHT_NOBITS && !within(section.sh_offset, 1, section.sh_size, size)) {
      return false;
    }
  }
  return true;
}

void* loadWholeLibrary(const Env& env, const std::string& path, const char* symbol) {
  const std::optional<std::string> file = env.readFile(path);
  if (!file || !elfFileFits(*file)) return nullptr;
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  return handle != nullptr ? dlsym(handle, symbol) : nullptr;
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
