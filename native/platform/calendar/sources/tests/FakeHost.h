// A Host over an in-memory tree of directories, an environment and users.
#pragma once

#include <map>
#include <set>
#include <string>

#include "calendar/sources/ConfigPaths.h"

namespace calendar::sources {

// Serves a Host's callbacks from these maps and set. The lambdas capture `this`, so a Host from
// host() reads this object's current contents and must not outlive it.
struct FakeHost {
  std::map<std::string, std::string> environment;
  std::map<std::string, std::string> homes;  // user name to home
  std::set<std::string> directories;         // absolute paths, without a trailing "/"

  Host host() const {
    Host h;
    h.variable = [this](const std::string& name) -> std::optional<std::string> {
      const auto it = environment.find(name);
      if (it == environment.end()) return std::nullopt;
      return it->second;
    };
    h.homeOf = [this](const std::string& user) -> std::optional<std::string> {
      const auto it = homes.find(user);
      if (it == homes.end()) return std::nullopt;
      return it->second;
    };
    // A child is a directory that starts with the prefix and has no further slash: for "/cal",
    // "/cal/work" gives "work" and "/cal/work/main" is skipped. The root's prefix is a single "/",
    // and names come out in the set's byte order.
    h.subdirectories = [this](const std::string& path) {
      const std::string normal = normalizePath(path);
      const std::string prefix = normal == "/" ? "/" : normal + "/";
      std::vector<std::string> names;
      for (const std::string& dir : directories) {
        if (dir.size() > prefix.size() && dir.compare(0, prefix.size(), prefix) == 0 &&
            dir.find('/', prefix.size()) == std::string::npos) {
          names.push_back(dir.substr(prefix.size()));
        }
      }
      return names;
    };
    h.isDirectory = [this](const std::string& path) {
      // "/" counts as a directory though mkdirs never inserts it.
      return path == "/" || directories.count(normalizePath(path)) > 0;
    };
    return h;
  }

  // Adds `path` and its parents.
  void mkdirs(const std::string& path) {
    // The search starts after the leading slash, so "/a/b/c" inserts "/a" and "/a/b" and never an
    // empty name, then the path itself.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      directories.insert(path.substr(0, slash));
    }
    directories.insert(path);
  }
};

}  // namespace calendar::sources
