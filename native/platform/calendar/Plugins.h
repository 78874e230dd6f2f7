// datewise's plugins: where they are looked for, worked out from the path of
// the running program alone, so that any install prefix works, and so does a
// tree copied elsewhere; and how one is loaded.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace calendar {

class Env;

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

// Whether `file`, the bytes of a shared library, holds all that its ELF
// headers say it does: an ELF file of this process's class and byte order
// whose program headers and segments, and section headers and sections,
// lie within it. A library cut short (a copy or an upgrade caught half way)
// would be mapped past its end, and the first touch of the missing pages
// would kill the process with SIGBUS; the loader passes over what does not
// fit.
bool elfFileFits(std::string_view file);

// The address of `symbol` in the shared library at `path`, which is loaded
// (only when its file is whole, as elfFileFits says) and never unloaded: the
// libraries a plugin brings register types that cannot be unregistered.
// Nothing when the file is not whole, cannot be loaded or lacks the symbol.
void* loadWholeLibrary(const Env& env, const std::string& path, const char* symbol);

}  // namespace calendar
