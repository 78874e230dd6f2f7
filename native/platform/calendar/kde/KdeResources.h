// KDE's calendars that are files: the iCalendar file and folder resources
// that the user's PIM service (Akonadi) keeps a cache of. The file or folder
// is the truth, so it is read as it is, whether the service runs or not.
//
// Where they are written down:
//   $XDG_CONFIG_HOME/akonadi/agentsrc (else ~/.config/akonadi/agentsrc), in
//     Qt's INI form: `[Instances]` with `<instance>\AgentType=<type>`;
//   $XDG_CONFIG_HOME/akonadi/agent_config_<instance>, Qt's INI form: the
//     name the user gave the resource (`[Agent]` `Name`);
//   $XDG_CONFIG_HOME/akonadi_<instance>rc, in KDE's own configuration form:
//     `[General]` `Path` (written `Path[$e]` when it holds environment
//     variables) and `ReadOnly`.
// Each reader is a pure function of the text and a Host (see ConfigPaths.h),
// with a thin function beside it that reads the real files. Nothing here
// prints or throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/sources/ConfigPaths.h"

namespace calendar::kde {

// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config, as Qt finds
// the user's configuration.
std::string configHome(const sources::Host& host);

// The value of `key` in `[group]` of a KDE configuration file (KConfig's
// form): the last one written, its escapes (\s \t \n \r \\ \xHH) undone, and
// for a key marked `[$e]` its `$NAME` and `${NAME}` replaced by the
// variable's value (empty when unset) and `$$` by `$`. Nothing when the key
// is not there, or when expanding it would run a command (`$(...)`).
// Localised keys (`Key[de]`) are not the key.
std::optional<std::string> kconfigEntry(std::string_view text, std::string_view group,
                                        std::string_view key, const sources::Host& host);

// The value of `key` in `[group]` of a file in Qt's INI form (QSettings):
// the section and key percent-decoded, a key that the file writes `a\b`
// asked for as `a/b`; the value
// unquoted and unescaped (\\ \" \n \t \r \xHHHH \0OOO), as UTF-8. Nothing
// when it is not there or is not a single string (a list, or a typed
// `@Variant(...)`).
std::optional<std::string> settingsEntry(std::string_view text, std::string_view group,
                                         std::string_view key);

// A resource instance that agentsrc lists.
struct Instance {
  std::string id;    // such as akonadi_ical_resource_0
  std::string type;  // such as akonadi_ical_resource
  bool operator==(const Instance&) const = default;
};

// The instances of agentsrc's `[Instances]` section, in its order.
std::vector<Instance> agentInstances(std::string_view agentsrc);

// A resource whose calendar is a local file (akonadi_ical_resource) or a
// folder of one-event files named by their UIDs (akonadi_icaldir_resource).
struct FileResource {
  std::string id;
  std::string path;                 // absolute
  std::optional<std::string> name;  // the user's name for it, when given
  bool folder = false;
  bool readOnly = false;
  bool operator==(const FileResource&) const = default;
};

// The file resource that `instance` is, from its agent configuration (when
// there is one) and its resource configuration: nothing for another type,
// or when its Path is no local path (an http subscription is read through
// the service).
std::optional<FileResource> fileResource(const Instance& instance,
                                         std::optional<std::string_view> agentConfig,
                                         std::string_view resourceConfig,
                                         const sources::Host& host);

// The file resources of the user's configuration, in agentsrc's order;
// none when it cannot be read.
std::vector<FileResource> readFileResources(const sources::Host& host);

// The user's own addresses as KDE's calendar programs (KOrganizer, Kontact)
// know them, one a line as the store's `me` file has them:
//   korganizerrc, `[Personal Settings]`: the address given there
//     (`user_email`) unless the settings take it from the user's mail
//     identity (`Use Control Center Email`, the default), and the further
//     addresses listed in `AdditionalMails`;
//   emailidentities, each `[Identity #N]`: its `Email Address` and its
//     `Email Aliases` (the calendar programs take every identity's address
//     as the user's, the default identity's included).
// Lists are KConfig's: comma-separated.
std::string userAddresses(std::optional<std::string_view> korganizerrc,
                          std::optional<std::string_view> emailidentities,
                          const sources::Host& host);

// The same from the user's configuration ($XDG_CONFIG_HOME, else
// ~/.config); empty when there is none.
std::string readUserAddresses(const sources::Host& host);

// One VCALENDAR of the calendars in `files` (texts as repairText leaves
// them), as a folder resource keeps them: one event a file, and a moved
// occurrence in a file of its own beside its series' file, so that the
// series is read as one. Each zone's first VTIMEZONE, then every component
// but VTIMEZONEs, in the files' order. Lines end in CRLF.
std::string folderCalendarText(const std::vector<std::string>& files);

}  // namespace calendar::kde
