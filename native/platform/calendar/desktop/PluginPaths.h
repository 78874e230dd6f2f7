// Where datewise's plugins are looked for, worked out from the path of the
// running program alone, so that any install prefix works, and so does a
// tree copied elsewhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace calendar {

// The plugin directory of an installed tree, relative to the directory of
// the installed program (e.g. "../lib/x86_64-linux-gnu/datewise"); the build
// derives it from the install layout.
extern const std::string_view kInstalledPluginDir;

// The paths at which the plugin file `name` (e.g. "datewise-desktop.so") is
// looked for, first first: beside the program at `executable` (a build tree),
// then in `pluginDir` relative to the program's directory (an installed
// tree; an absolute `pluginDir` is taken as it is). `executable` is an
// absolute path with symbolic links resolved, as /proc/self/exe gives it;
// anything else, or a `name` with a slash, gives no path at all.
std::vector<std::string> pluginCandidates(std::string_view executable, std::string_view name,
                                          std::string_view pluginDir = kInstalledPluginDir);

}  // namespace calendar
