/*
 * Builds the StoreLayout a query walks, touching the filesystem only through Env. walk reads which
 * kinds of source the store's `sources` file wants, then runs the matching Walker methods in the
 * fixed order of kSources. Calendars therefore come back as links, desktop, khal, vdirsyncer,
 * Thunderbird, then KDE. desktop and kde only record positions in files; the query brings in those
 * services' calendars when its file loop reaches those positions. Every method appends to the
 * shared layout_, and a set of file identities keeps a file or directory reached by two routes
 * from being added twice.
 */
#include "calendar/store/StoreWalk.h"

#include <algorithm>
#include <set>

#include "calendar/StoreDisk.h"
#include "calendar/StoreText.h"
#include "calendar/kde/KdeResources.h"
#include "calendar/sources/ConfigSources.h"
#include "calendar/thunderbird/ThunderbirdEvents.h"
#include "calendar/thunderbird/ThunderbirdProfile.h"

namespace calendar {

namespace {

class Walker {
 public:
  // host_ is derived from `env` once and serves every configuration reader of the walk.
  Walker(const Env& env, const Lister& list)
      : env_(env), host_(sources::hostOf(env)), list_(list) {}

  StoreLayout walk(const std::string& storeDirectory);

  // The kinds of source, each adding its calendars in its turn.
  void links();
  // The query runs the desktop calendars just before file number desktopAt. With 3 files so far
  // they come before file 3, or after the last file when nothing follows.
  void desktop() { layout_.desktopAt = layout_.files.size(); }
  void khal() { configured("khal/", sources::readKhalCollections(host_)); }
  void vdirsyncer() { configured("vdirsyncer/", sources::readVdirsyncerCollections(host_)); }
  void kde() {
    // Read before kdeFiles, which gives these addresses to each file resource's calendar.
    layout_.kdeAddresses = kde::readUserAddresses(host_);
    kdeFiles(kde::readFileResources(host_));
    // Set after KDE's file resources, so the query's KDE step (folder resources and the PIM
    // service) follows them.
    layout_.kdeAt = layout_.files.size();
  }
  void thunderbird();

 private:
  sources::SourceKinds sourceKinds(const std::string& storeDirectory) const {
    const std::string path = storeDirectory + "/sources";
    // The text is handed to parseSourceKinds whenever it can be read.
    if (const auto text = env_.readFile(path)) return sources::parseSourceKinds(*text);
    // A sources file that is there but cannot be read still says the user
    // wants less than everything: only what was linked by hand is read.
    const auto names = env_.sortedEntries(storeDirectory);
    // binary_search relies on sortedEntries returning names in sorted order.
    const bool present = std::binary_search(names.begin(), names.end(), "sources");
    // A file that exists but cannot be read yields unreadableSourceKinds; an absent one yields
    // parseSourceKinds(nullopt).
    return present ? sources::unreadableSourceKinds() : sources::parseSourceKinds(std::nullopt);
  }

  // Only the path and item prefix are kept; no descriptor is opened here.
  std::uint32_t addFolder(const std::string& path, std::string prefix) {
    layout_.folders.push_back({path, std::move(prefix)});
    return static_cast<std::uint32_t>(layout_.folders.size() - 1);
  }

  std::uint32_t addCalendar(Calendar calendar, std::string ownAddress = "") {
    layout_.calendars.push_back(std::move(calendar));
    layout_.ownAddresses.push_back(std::move(ownAddress));
    return static_cast<std::uint32_t>(layout_.calendars.size() - 1);
  }

  // The collections a calendar program's configuration names, below
  // `prefix` in the item identifiers: those of iCalendar files only (khal's
  // birthdays are vCards).
  void configured(const std::string& prefix, const std::vector<sources::Collection>& collections) {
    for (const sources::Collection& c : collections) {
      if (c.birthdays || env_.kindOf(c.path) != PathKind::directory) continue;
      // Titled, without a displayname, as a collection of an account is:
      // by its own name, not its storage's.
      const std::string title = c.name.substr(c.name.find_last_of('/') + 1);
      collection(c.path, prefix + c.name, title, list_(c.path), c.fileExtension);
    }
  }

  // KDE's file and folder resources, below kde/<instance>/ in the item
  // identifiers: titled by the name the user gave the resource, else (a
  // file) by its X-WR-CALNAME, else by the file's or folder's own name.
  void kdeFiles(const std::vector<kde::FileResource>& resources) {
    for (const kde::FileResource& r : resources) {
      // Every resource's id is recorded, even one skipped below; the query passes the whole list
      // to openKdeService.
      layout_.kdeFileResources.push_back(r.id);
      const std::size_t slash = r.path.find_last_of('/');
      const std::string base = r.path.substr(slash + 1);
      // A folder resource adds no files: the query reads its whole folder through kdeFolders.
      if (r.folder) {
        if (env_.kindOf(r.path) != PathKind::directory || reachedBefore(r.path)) continue;
        Calendar calendar;
        calendar.title = repairUtf8(r.name.value_or(base));
        calendar.allowsContentModifications = !r.readOnly && env_.writable(r.path);
        layout_.kdeFolders.push_back({r.path, "kde/" + r.id, std::move(calendar)});
        continue;
      }
      if (env_.kindOf(r.path) != PathKind::file || reachedBefore(r.path)) continue;
      Calendar calendar;
      calendar.title =
          repairUtf8(r.name.value_or(isIcsName(base) ? base.substr(0, base.size() - 4) : base));
      calendar.allowsContentModifications = !r.readOnly && env_.writable(r.path);
      const std::uint32_t index = addCalendar(std::move(calendar), layout_.kdeAddresses);
      const std::uint32_t folder =
          addFolder(slash == 0 ? "/" : r.path.substr(0, slash), "kde/" + r.id + "/");
      // !r.name lets the file's calendar name replace the title only when the user gave the
      // resource no name.
      layout_.files.push_back({folder, index, !r.name, base});
    }
  }

  // Whether the file or directory at `path` was reached before; marks it.
  bool reachedBefore(const std::string& path) {
    const auto id = env_.identity(path);
    // A path without an identity is never recorded, so it is never skipped.
    return id && !reached_.insert(*id).second;
  }

  void entry(const std::string& path, const std::string& name) {
    const PathKind kind = env_.kindOf(path);
    if (kind == PathKind::file && isIcsName(name)) {
      if (reachedBefore(path)) return;
      Calendar calendar;
      // File names need not be UTF-8; what the store returns always is.
      calendar.title = repairUtf8(name.substr(0, name.size() - 4));
      calendar.allowsContentModifications = env_.writable(path);
      layout_.files.push_back({rootFolder_, addCalendar(std::move(calendar)), true, name});
    } else if (kind == PathKind::directory) {
      std::vector<std::string> entries = list_(path);
      const bool collection = std::any_of(entries.begin(), entries.end(), [](const std::string& e) {
        return e == "displayname" || isIcsName(e);
      });
      if (collection) {
        this->collection(path, name, name, std::move(entries));
        return;
      }
      for (const std::string& sub : entries) {
        const std::string subPath = path + "/" + sub;
        if (env_.kindOf(subPath) == PathKind::directory) {
          this->collection(subPath, name + "/" + sub, sub, list_(subPath));
        }
      }
    }
  }

  void collection(const std::string& path, const std::string& itemPrefix, const std::string& name,
                  std::vector<std::string> entries, std::string_view extension = ".ics") {
    if (reachedBefore(path)) return;
    Calendar calendar;
    calendar.title = repairUtf8(name);
    if (const auto text = env_.readFile(path + "/displayname")) {
      const std::string line(firstLine(repairUtf8(*text)));
      if (!line.empty()) calendar.title = line;
    }
    const auto kind = env_.readFile(path + "/kind");
    calendar.type = kind ? parseKind(*kind) : CalendarKind::local;
    calendar.allowsContentModifications = !env_.exists(path + "/read-only") && env_.writable(path);
    const std::uint32_t index = addCalendar(std::move(calendar));
    const std::uint32_t folder = addFolder(path, itemPrefix + "/");
    layout_.files.reserve(layout_.files.size() + entries.size());
    for (std::string& entry : entries) {
      // Only entries with the extension become files; displayname, kind and the like are left out.
      if (entry.size() >= extension.size() && entry.ends_with(extension)) {
        layout_.files.push_back({folder, index, false, std::move(entry)});
      }
    }
  }

  const Env& env_;
  const sources::Host host_;
  const Lister& list_;
  StoreLayout layout_;
  std::set<FileIdentity> reached_;
  std::uint32_t rootFolder_ = 0;
  std::string root_;
};

// The kinds of source in the order their calendars come back.
struct SourceEntry {
  // A pointer to the SourceKinds flag that enables this kind of source.
  bool sources::SourceKinds::*wanted;
  void (Walker::*add)();
};
// This table's order is the order of calendars in the answer; reordering it changes the query's
// output order.
constexpr SourceEntry kSources[] = {
    {&sources::SourceKinds::links, &Walker::links},
    {&sources::SourceKinds::desktop, &Walker::desktop},
    {&sources::SourceKinds::khal, &Walker::khal},
    {&sources::SourceKinds::vdirsyncer, &Walker::vdirsyncer},
    {&sources::SourceKinds::thunderbird, &Walker::thunderbird},
    {&sources::SourceKinds::kde, &Walker::kde},
};

StoreLayout Walker::walk(const std::string& storeDirectory) {
  const sources::SourceKinds kinds = sourceKinds(storeDirectory);
  root_ = storeDirectory + "/calendars";
  rootFolder_ = addFolder(root_, "");
  for (const SourceEntry& source : kSources) {
    // Each wanted kind's method runs once, in table order.
    if (kinds.*source.wanted) (this->*source.add)();
  }
  return std::move(layout_);
}

void Walker::links() {
  for (const std::string& name : list_(root_)) entry(root_ + "/" + name, name);
}

// The calendars of the user's Thunderbird profile that have their events on
// disk, in the order of its calendar list.
void Walker::thunderbird() {
  const auto profile = thunderbird::findProfile(host_);
  if (!profile) return;
  std::optional<std::uint32_t> data;
  // Fetched once and used for every database calendar below.
  const std::vector<std::string> parts = thunderbird::partNames();
  for (thunderbird::RegistryCalendar& c : thunderbird::readRegistry(host_, *profile)) {
    Calendar calendar;
    calendar.title = repairUtf8(c.title);
    calendar.type = c.kind;
    calendar.allowsContentModifications = c.writable;
    const std::string prefix = "thunderbird/";
    if (c.events == thunderbird::Events::file) {
      const std::size_t slash = c.file.find_last_of('/');
      if (env_.kindOf(c.file) != PathKind::file || reachedBefore(c.file)) continue;
      const std::uint32_t folder =
          addFolder(slash == 0 ? "/" : c.file.substr(0, slash), prefix + c.id + "/");
      const std::uint32_t index = addCalendar(std::move(calendar), c.identityAddress);
      layout_.files.push_back({folder, index, false, c.file.substr(slash + 1)});
    } else if (c.events == thunderbird::Events::local || c.events == thunderbird::Events::cache) {
      if (!data) data = addFolder(*profile + "/calendar-data", prefix);
      const std::uint32_t index = addCalendar(std::move(calendar), c.identityAddress);
      const char* database =
          c.events == thunderbird::Events::local ? "local.sqlite" : "cache.sqlite";
      for (const std::string& part : parts) {
        // One entry per part for the same calendar; the query passes each part to the Thunderbird
        // reader together with the calendar id.
        layout_.files.push_back({*data, index, false, database, c.id, part});
      }
    }
  }
}

}  // namespace

// `list` supplies directory listings, which the query takes from its cache.
StoreLayout walkStore(const Env& env, const std::string& storeDirectory, const Lister& list) {
  return Walker(env, list).walk(storeDirectory);
}

}  // namespace calendar
