/*
 * Builds a StoreLayout: the calendars, folders and files a query reads. Walker reads the store's
 * `sources` file to learn which kinds of source are wanted. It adds what is linked into
 * `calendars`, marks where the desktop calendars fall, then adds khal, vdirsyncer and Thunderbird
 * calendars in that order. Each folder holds an open directory descriptor owned by the layout; the
 * destructor closes these and the move constructor hands them over. A set of device and inode
 * pairs keeps any file or directory from being added twice.
 */
#include "calendar/store/StoreLayout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "calendar/StoreText.h"
#include "calendar/store/StoreDisk.h"
#include "calendar/thunderbird/ThunderbirdProfile.h"

namespace calendar {

namespace {

// One walk only: layout_ is moved out at the end of walk, so a Walker is not reused.
class Walker {
 public:
  // Borrows `list`, which must outlive the walker.
  explicit Walker(const Lister& list) : list_(list) {}

  StoreLayout walk(const std::string& storeDirectory) {
    const auto kindsText = readSmallFile(storeDirectory + "/sources");
    // A missing or unreadable sources file is passed as nullopt; parseSourceKinds decides which
    // kinds that enables.
    layout_.kinds = sources::parseSourceKinds(
        kindsText ? std::optional<std::string_view>(*kindsText) : std::nullopt);
    const std::string root = storeDirectory + "/calendars";
    // The root folder is always folder 0, even when links are not wanted; linked files refer to it
    // through rootFolder_.
    rootFolder_ = addFolder(root, "");
    if (layout_.kinds.links) {
      for (const std::string& name : list_(root)) entry(root + "/" + name, name);
    }
    // The count of files so far: desktop calendars come after the linked files and before the
    // configured ones. With 3 linked files, desktopAt is 3.
    layout_.desktopAt = layout_.files.size();
    const sources::Host host = sources::realHost();
    if (layout_.kinds.khal) configured("khal/", sources::readKhalCollections(host));
    if (layout_.kinds.vdirsyncer)
      configured("vdirsyncer/", sources::readVdirsyncerCollections(host));
    if (layout_.kinds.thunderbird) thunderbird(host);
    return std::move(layout_);
  }

 private:
  // A directory that cannot be opened leaves fd at -1, which the destructor skips. The return
  // value is the folder's index in folders.
  std::uint32_t addFolder(const std::string& path, std::string prefix) {
    Folder f;
    f.path = path;
    f.itemPrefix = std::move(prefix);
    f.fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    layout_.folders.push_back(std::move(f));
    return static_cast<std::uint32_t>(layout_.folders.size() - 1);
  }

  // calendars and ownAddresses grow together, so one index names a calendar and its own address
  // alike.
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
      // Birthday collections and paths that are not directories add no calendar.
      if (c.birthdays || kindOf(c.path) != Kind::directory) continue;
      // Titled, without a displayname, as a collection of an account is:
      // by its own name, not its storage's.
      const std::string title = c.name.substr(c.name.find_last_of('/') + 1);
      // The title is the last segment of the configured name: "work/home" gives "home". With no
      // slash, npos + 1 is 0, which keeps the whole name.
      collection(c.path, prefix + c.name, title, list_(c.path), c.fileExtension);
    }
  }

  // The calendars of the user's Thunderbird profile that have their events
  // on disk, in the order of its calendar list.
  void thunderbird(const sources::Host& host) {
    const auto profile = thunderbird::findProfile(host);
    if (!profile) return;
    // The calendar-data folder is added once, on first need, and shared by every database
    // calendar.
    std::optional<std::uint32_t> data;
    for (thunderbird::RegistryCalendar& c : thunderbird::readRegistry(*profile)) {
      Calendar calendar;
      calendar.title = repairUtf8(c.title);
      calendar.type = c.kind;
      calendar.allowsContentModifications = c.writable;
      const std::string prefix = "thunderbird/";
      if (c.events == thunderbird::Events::file) {
        const std::size_t slash = c.file.find_last_of('/');
        // A file that is missing or already reached is skipped before its calendar is added, so no
        // calendar without files is left behind.
        if (kindOf(c.file) != Kind::file || reachedBefore(c.file)) continue;
        const std::uint32_t folder =
            addFolder(slash == 0 ? "/" : c.file.substr(0, slash), prefix + c.id + "/");
        const std::uint32_t index = addCalendar(std::move(calendar), c.identityAddress);
        layout_.files.push_back({folder, index, false, c.file.substr(slash + 1)});
      } else if (c.events == thunderbird::Events::local || c.events == thunderbird::Events::cache) {
        if (!data) data = addFolder(*profile + "/calendar-data", prefix);
        const std::uint32_t index = addCalendar(std::move(calendar), c.identityAddress);
        const char* database =
            c.events == thunderbird::Events::local ? "local.sqlite" : "cache.sqlite";
        // Several calendars can name the same database file; the calendar id carried by each entry
        // tells them apart.
        layout_.files.push_back({*data, index, false, database, c.id});
      }
    }
  }

  // Whether the file or directory at `path` was reached before; marks it.
  bool reachedBefore(const std::string& path) {
    struct stat st {};
    // A path that cannot be stat'd is never treated as seen, so it is never skipped for being a
    // duplicate.
    if (stat(path.c_str(), &st) != 0) return false;
    // The insert fails when the pair is already present. A symbolic link and its target, or a
    // folder that is both linked and configured, are therefore read only once.
    return !reached_
                .emplace(static_cast<std::uint64_t>(st.st_dev),
                         static_cast<std::uint64_t>(st.st_ino))
                .second;
  }

  void entry(const std::string& path, const std::string& name) {
    const Kind kind = kindOf(path);
    if (kind == Kind::file && isIcsName(name)) {
      if (reachedBefore(path)) return;
      Calendar calendar;
      // File names need not be UTF-8; what the store returns always is.
      calendar.title = repairUtf8(name.substr(0, name.size() - 4));
      calendar.allowsContentModifications = access(path.c_str(), W_OK) == 0;
      // true lets the file's own calendar name replace this title once the file is digested.
      layout_.files.push_back({rootFolder_, addCalendar(std::move(calendar)), true, name});
    } else if (kind == Kind::directory) {
      std::vector<std::string> entries = list_(path);
      // A directory holding a displayname or any calendar file is itself a collection. Otherwise
      // each of its subdirectories is taken as one, one level deep only.
      const bool collection = std::any_of(entries.begin(), entries.end(), [](const std::string& e) {
        return e == "displayname" || isIcsName(e);
      });
      if (collection) {
        this->collection(path, name, name, std::move(entries));
        return;
      }
      for (const std::string& sub : entries) {
        const std::string subPath = path + "/" + sub;
        if (kindOf(subPath) == Kind::directory) {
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
    // Only the first line of displayname is used; an empty line keeps the directory's name.
    if (const auto text = readSmallFile(path + "/displayname")) {
      const std::string line(firstLine(repairUtf8(*text)));
      if (!line.empty()) calendar.title = line;
    }
    const auto kind = readSmallFile(path + "/kind");
    calendar.type = kind ? parseKind(*kind) : 0;
    // Writable only without a read-only marker file and with write permission on the directory.
    calendar.allowsContentModifications =
        !exists(path + "/read-only") && access(path.c_str(), W_OK) == 0;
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

  const Lister& list_;
  StoreLayout layout_;
  std::set<std::pair<std::uint64_t, std::uint64_t>> reached_;  // device and inode
  std::uint32_t rootFolder_ = 0;
};

}  // namespace

// Copies the flags and the desktop position and moves the lists.
StoreLayout::StoreLayout(StoreLayout&& other) noexcept
    : calendars(std::move(other.calendars)),
      ownAddresses(std::move(other.ownAddresses)),
      folders(std::move(other.folders)),
      files(std::move(other.files)),
      kinds(other.kinds),
      desktopAt(other.desktopAt) {
  // The descriptors are this layout's now: the other must not close them.
  other.folders.clear();
}

// Closes every descriptor opened by addFolder; the layout owns them for its whole life.
StoreLayout::~StoreLayout() {
  for (const Folder& f : folders) {
    if (f.fd >= 0) close(f.fd);
  }
}

StoreLayout walkStore(const std::string& storeDirectory, const Lister& list) {
  return Walker(list).walk(storeDirectory);
}

}  // namespace calendar
