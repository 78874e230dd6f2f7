#include "calendar/desktop/PluginPaths.h"

#include <algorithm>
#include <filesystem>

// Set by the build from the install layout; a guess here could differ from
// it and go unnoticed wherever the layout is the usual one.
#ifndef DATEWISE_PLUGIN_DIR_FROM_PROGRAM
#error "DATEWISE_PLUGIN_DIR_FROM_PROGRAM: the plugin directory relative to the program's"
#endif

namespace calendar {

const std::string_view kInstalledPluginDir = DATEWISE_PLUGIN_DIR_FROM_PROGRAM;

std::vector<std::string> pluginCandidates(std::string_view executable, std::string_view name,
                                          std::string_view pluginDir) {
  const std::filesystem::path program(executable);
  if (!program.is_absolute() || !program.has_filename() || name.empty() ||
      name.find('/') != std::string_view::npos) {
    return {};
  }
  const std::filesystem::path here = program.parent_path();
  std::vector<std::string> paths = {(here / name).string()};
  // The program's directory has no links in it, so ".." in the relative
  // directory can be taken away by text without changing where it leads.
  if (!pluginDir.empty()) {
    std::string installed = (here / pluginDir / name).lexically_normal().string();
    if (std::find(paths.begin(), paths.end(), installed) == paths.end()) {
      paths.push_back(std::move(installed));
    }
  }
  return paths;
}

}  // namespace calendar
