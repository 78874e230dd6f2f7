// Thunderbird's calendars as its profile registers them: which profile is
// the user's, and what its preferences say about each calendar. Pure
// functions of the files' text and a Host (see sources/ConfigPaths.h), with
// a thin reader beside them that reads the real files. Nothing here prints
// or throws, and nothing in the profile is ever written.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "calendar/CalendarStore.h"
#include "calendar/sources/ConfigPaths.h"

namespace calendar::thunderbird {

// The folders that may hold Thunderbird's profiles.ini, in the order they are
// tried: ~/.thunderbird, then Ubuntu's snap, then the Flatpak. The first one
// that holds a profiles.ini is the user's.
std::vector<std::string> profileFolderCandidates(const sources::Host& host);

// The profile directory that profiles.ini (found in `folder`) names: the
// `Default=` of the first [Install...] section (Thunderbird's own choice:
// the [Profile...] marked Default=1 is often an empty decoy it made on a
// first start), else the [Profile...] with Default=1, else the only
// [Profile...]. A path is relative to `folder` when its profile says
// IsRelative=1 (an Install default is relative unless it is absolute).
// Nothing when no profile is named.
std::optional<std::string> profileDirectory(std::string_view profilesIni,
                                            const std::string& folder);

// A preference's value as prefs.js writes it.
using PrefValue = std::variant<std::string, std::int64_t, bool>;
using Prefs = std::map<std::string, PrefValue, std::less<>>;

// Reads the `user_pref("name", value);` statements of a prefs.js or user.js
// text (also `pref(...)` and `sticky_pref(...)`, and the comments Mozilla's
// reader allows) into `prefs`, a later statement replacing an earlier one.
// A statement that cannot be read is skipped up to its `;`. Names and string
// values are kept as bytes (\uXXXX escapes become UTF-8).
void readPrefs(std::string_view text, Prefs& prefs);

// The kind of a calendar of a type Thunderbird's extensions add.
constexpr CalendarKind kUnknownKind = static_cast<CalendarKind>(-1);

// Where a calendar's events are on disk.
enum class Events {
  none,   // a network calendar without the offline cache: nothing to read
  local,  // rows of calendar-data/local.sqlite with the calendar's id
  cache,  // rows of calendar-data/cache.sqlite with the calendar's id
  file,   // the iCalendar file at `file`
};

struct RegistryCalendar {
  std::string id;  // the registry's <id>, the rows' cal_id
  std::string title;
  // local (storage, an ics file), calDav, subscription (ics over http); a
  // type this reader does not know is kUnknownKind.
  CalendarKind kind = kUnknownKind;
  bool writable = true;
  // The address of the mail identity the calendar sends invitations as,
  // when it names one that has an address.
  std::string identityAddress;
  Events events = Events::none;
  std::string file;  // for Events::file: the local path
  bool operator==(const RegistryCalendar&) const = default;
};

// The calendars of `calendar.registry.<id>.*`, those marked disabled passed
// over, in the order of `calendar.list.sortOrder`, then the rest in the
// order of their ids.
std::vector<RegistryCalendar> registryCalendars(const Prefs& prefs);

// The profile's calendars: prefs.js, then user.js over it (Thunderbird
// applies user.js after prefs.js), read through `host`.
std::vector<RegistryCalendar> readRegistry(const sources::Host& host, const std::string& profile);

// The user's profile directory (see profileFolderCandidates and
// profileDirectory), or nothing.
std::optional<std::string> findProfile(const sources::Host& host);

}  // namespace calendar::thunderbird
