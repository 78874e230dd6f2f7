// The calendar collections that the user's calendar programs already know,
// found without any set-up: khal's configuration and vdirsyncer's. Each
// reader is a pure function of the configuration's text and a Host (see
// ConfigPaths.h), with a thin function beside it that reads the real file.
// Nothing here prints or throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/sources/ConfigPaths.h"

namespace calendar::sources {

// A collection directory (the vdir layout: one item per file) that a
// configuration names.
struct Collection {
  std::string path;
  // The configuration's name for it: khal's calendar name (for a discovered
  // collection, its directory's name), vdirsyncer's "storage/collection".
  std::string name;
  // The ending of the files that hold its items: ".ics" for calendars, and
  // whatever a vdirsyncer storage names (".vcf" for an address book).
  std::string fileExtension = ".ics";
  // khal's `type = birthdays`: a folder of vCards whose birthdays khal shows
  // as events.
  bool birthdays = false;
  bool operator==(const Collection&) const = default;
};

// Where khal's configuration is looked for, in order: $XDG_CONFIG_HOME/khal/config
// (when that is an absolute path), then ~/.config/khal/config. The first
// file that exists is the configuration.
std::vector<std::string> khalConfigCandidates(const Host& host);

// The collections of khal's configuration (configobj syntax), in its order:
// every `[[name]]` below `[calendars]` with a `path`. Its `type` is
// `calendar` (the default), `birthdays`, or `discover`, for which the path,
// after expansion, is a glob whose deepest matching directories are the
// collections, in byte order. Paths expand `$VARIABLE` and then `~`, as
// khal does. A calendar without a usable path is passed over, and so is one
// whose path is still relative then.
std::vector<Collection> khalCollections(std::string_view config, const Host& host);

// Where vdirsyncer's configuration is looked for, in order:
// $VDIRSYNCER_CONFIG (alone, when set), else
// $XDG_CONFIG_HOME/vdirsyncer/config (~/.config when that is unset), then
// ~/.vdirsyncer/config. The first file that exists is the configuration.
std::vector<std::string> vdirsyncerConfigCandidates(const Host& host);

// The collections of vdirsyncer's configuration (INI sections whose values
// are JSON), storage by storage in its order: for each `[storage NAME]` of
// `type = "filesystem"` with a `path` and a `fileext`, the path itself when
// a pair syncs the storage without collections (`collections = null`), else
// the subdirectories of the path (one level, hidden ones passed over) in
// byte order. Paths expand `~` and are normalised, as vdirsyncer does; a
// storage whose path is still relative then is passed over.
std::vector<Collection> vdirsyncerCollections(std::string_view config, const Host& host);

// The collections named by the first configuration file found among
// `candidates`; none when none can be read.
std::vector<Collection> readKhalCollections(const Host& host);
std::vector<Collection> readVdirsyncerCollections(const Host& host);

// The kinds of calendar sources a store reads, from its `sources` file: one
// kind a line (`links`, `desktop`, `khal`, `vdirsyncer`, `thunderbird`,
// `kde`), white space around it and lines starting with `#` ignored, other
// words too. Without the file (nothing), every kind. A `sources` file that is there but cannot be
// read (no permission, a FIFO, a dangling link) is the user's restriction all the same:
// unreadableSourceKinds() gives what such a file allows, the linked calendars alone.
struct SourceKinds {
  bool links = true;
  bool desktop = true;
  bool khal = true;
  bool vdirsyncer = true;
  bool thunderbird = true;
  bool kde = true;
  bool operator==(const SourceKinds&) const = default;
};
SourceKinds parseSourceKinds(std::optional<std::string_view> text);
SourceKinds unreadableSourceKinds();

}  // namespace calendar::sources
