// The layout of a store: its calendars and the files that hold their
// events, in the order the events come back, as the walk (store/StoreWalk.h)
// finds it and the pipeline and the index read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "calendar/CalendarStore.h"

namespace calendar {

// A folder whose .ics files are read: a collection, or calendars/ itself for
// the calendar files among its entries. The walk holds no descriptor of it:
// a store may have more folders than a process may have open files.
struct Folder {
  std::string path;
  std::string itemPrefix;  // the folder's path below calendars/, with a slash
};

// One file of events.
struct StoreFile {
  std::uint32_t folder;
  std::uint32_t calendar;
  bool namesCalendar;  // a calendar file: its X-WR-CALNAME is the title
  std::string name;
  // Set for a part of a calendar of a Thunderbird database: `name` is the
  // database, whose version is that of the file and its WAL together, and
  // the events are its rows of this calendar id in this part (see
  // thunderbird/ThunderbirdEvents.h).
  std::string calendarId = {};
  std::string part = {};
};

class StoreLayout {
 public:
  // The file's path below calendars/ (its calendarItemIdentifier's base) and
  // its full path.
  std::string itemPath(const StoreFile& f) const {
    std::string out;
    itemPathInto(f, out);
    return out;
  }
  // The same into `out`, whose memory a loop over every file reuses.
  void itemPathInto(const StoreFile& f, std::string& out) const {
    out.assign(folders[f.folder].itemPrefix);
    if (f.calendarId.empty()) {
      out += f.name;
    } else {
      out += f.calendarId;
      out += '/';
      out += f.part;
    }
  }
  std::string path(const StoreFile& f) const { return folders[f.folder].path + "/" + f.name; }

  std::vector<Calendar> calendars;
  // For each calendar, an address of the user's besides the store's `me`
  // (the one its account sends as); empty when there is none.
  std::vector<std::string> ownAddresses;
  std::vector<Folder> folders;
  std::vector<StoreFile> files;  // in the order their events come back
  // The desktop service's calendars come before files[*desktopAt] (after all
  // files when it is files.size()); nothing when they are not read.
  std::optional<std::size_t> desktopAt;
  // KDE's calendars that only its PIM service gives come before
  // files[*kdeAt], after its file resources, which kdeFileResources names
  // (instance ids): the service's copies of those are not read again.
  // Nothing when KDE's calendars are not read.
  std::optional<std::size_t> kdeAt;
  std::vector<std::string> kdeFileResources;
  // The user's addresses KDE's calendar settings name, one a line: theirs
  // for every KDE calendar, beside the store's `me`.
  std::string kdeAddresses;
  // KDE's folder resources, read there too, each as one calendar: a moved
  // occurrence is a file of its own beside its series' file.
  struct KdeFolder {
    std::string path;
    std::string itemPath;
    Calendar calendar;
  };
  std::vector<KdeFolder> kdeFolders;
};

}  // namespace calendar
