/*
 * Expands and matches the directory paths that calendar configurations name, asking the Host for
 * everything beyond the string itself. globDirectories splits a pattern into components and,
 * starting from "/" or "", moves every candidate through one component at a time. A literal is
 * appended, a wildcard is matched against listed subdirectories, and ** adds a whole subtree
 * through addTree. One Walk is shared by every step of a glob, so its directory budget spans the
 * whole glob. hostOf adapts an Env by reference, so the Env must outlive the Host.
 */
#include "calendar/sources/ConfigPaths.h"

#include <fnmatch.h>

#include <algorithm>
#include <set>

namespace calendar::sources {

namespace {

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool hasMagic(std::string_view component) {
  return component.find_first_of("*?[") != std::string_view::npos;
}

// Empty components are dropped, so repeated, leading and trailing slashes vanish: "//a///b/" gives
// a and b.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    if (slash != 0) parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// An empty base is the working directory, so a relative match stays relative; a base ending in
// "/", such as the root, gets no second slash.
std::string join(const std::string& base, std::string_view name) {
  if (base.empty()) return std::string(name);
  if (base.back() == '/') return base + std::string(name);
  return base + "/" + std::string(name);
}

// The directory a partial match stands for, for listing: "" is the working
// directory.
std::string listable(const std::string& path) { return path.empty() ? "." : path; }

// What one glob may still walk.
struct Walk {
  const Host& host;
  std::size_t left = kMaxGlobDirectories;
};

// `path` and every directory below it whose name does not start with ".",
// each directory once (by its identity, where the host tells it), depth
// first in byte order.
void addTree(const std::string& path, Walk& walk, std::vector<std::string>& out) {
  // Identities are remembered only within one call, one ** starting point.
  std::set<FileIdentity> seen;
  std::vector<std::pair<std::string, std::size_t>> pending = {{path, 0}};  // path, depth
  // The budget drops by one for each entry taken off the stack, even one then skipped as already
  // seen. When it reaches zero, the entries still pending are left out of the result.
  while (!pending.empty() && walk.left > 0) {
    auto [at, depth] = std::move(pending.back());
    pending.pop_back();
    --walk.left;
    if (walk.host.identity) {
      const auto identity = walk.host.identity(listable(at));
      if (identity && !seen.insert(*identity).second) continue;
    }
    // At kMaxGlobDepth a directory is still output but not listed, so the walk goes no deeper than
    // that many levels below path.
    if (depth < kMaxGlobDepth) {
      const std::vector<std::string> names = walk.host.subdirectories(listable(at));
      // Pushed in reverse so that the stack pops them in byte order, which keeps the walk depth
      // first in byte order.
      for (auto name = names.rbegin(); name != names.rend(); ++name) {
        if (!name->empty() && (*name)[0] != '.') pending.emplace_back(join(at, *name), depth + 1);
      }
    }
    // Each directory is output when it is taken off the stack, before any of its children, so a
    // parent always comes before its subtree.
    out.push_back(std::move(at));
  }
}

// A literal component is appended without checking that it exists; globDirectories filters out
// non-directories only at the end.
std::vector<std::string> step(const std::vector<std::string>& paths, std::string_view component,
                              Walk& walk) {
  const Host& host = walk.host;
  std::vector<std::string> next;
  for (const std::string& path : paths) {
    if (component == "**") {
      addTree(path, walk, next);
    } else if (hasMagic(component)) {
      const std::string pattern(component);
      for (const std::string& name : host.subdirectories(listable(path))) {
        // FNM_PERIOD stops *, ? and [ from matching a leading dot. Patterns are tried only against
        // subdirectory names, never against files.
        if (fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) == 0)
          next.push_back(join(path, name));
      }
    } else {
      next.push_back(join(path, component));
    }
  }
  return next;
}

}  // namespace

// Each lambda captures env by reference. subdirectories keeps only the entries that the Env
// reports as directories, in the order sortedEntries gives them.
Host hostOf(const Env& env) {
  Host host;
  host.variable = [&env](const std::string& name) { return env.variable(name); };
  host.homeOf = [&env](const std::string& user) { return env.homeOf(user); };
  host.subdirectories = [&env](const std::string& path) {
    std::vector<std::string> names;
    for (std::string& name : env.sortedEntries(path)) {
      if (env.kindOf(path + "/" + name) == PathKind::directory) names.push_back(std::move(name));
    }
    return names;
  };
  host.isDirectory = [&env](const std::string& path) {
    return env.kindOf(path) == PathKind::directory;
  };
  host.readFile = [&env](const std::string& path) { return env.readFile(path); };
  host.identity = [&env](const std::string& path) { return env.identity(path); };
  return host;
}

std::optional<std::string> nonEmpty(const Host& host, const std::string& name) {
  auto value = host.variable(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::string expandUser(std::string_view path, const Host& host) {
  if (path.empty() || path[0] != '~') return std::string(path);
  // slash is the index of the first slash, or the length when there is none, so "~user" with
  // nothing after it takes the whole rest as the user name.
  const std::size_t slash = std::min(path.find('/'), path.size());
  const std::string user(path.substr(1, slash - 1));
  // A bare ~ prefers HOME and asks the user database only when HOME is unset; ~user always asks
  // the database.
  std::optional<std::string> home = user.empty() ? host.variable("HOME") : std::nullopt;
  if (!home) home = host.homeOf(user);
  if (!home) return std::string(path);
  // A home of "/" and a rest of "/x" make "/x", not "//x".
  std::string base = *home;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base == "/" && slash < path.size()) base.clear();
  return base + std::string(path.substr(slash));
}

// Scans left to right, copying plain characters. For example "$A${B}x" with A=1 and B unset gives
// "1${B}x". A ${ without a closing brace keeps its $ and goes on from the next character. A $ with
// no name after it, including "${}", is copied as written.
std::string expandVariables(std::string_view path, const Host& host) {
  std::string out;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] != '$') {
      out += path[i++];
      continue;
    }
    std::size_t nameStart = i + 1, nameEnd = nameStart, next = nameStart;
    if (nameStart < path.size() && path[nameStart] == '{') {
      const std::size_t close = path.find('}', nameStart);
      if (close == std::string_view::npos) {
        out += path[i++];
        continue;
      }
      nameStart += 1;
      nameEnd = close;
      next = close + 1;
    } else {
      while (nameEnd < path.size() && isNameChar(path[nameEnd])) ++nameEnd;
      next = nameEnd;
    }
    const std::optional<std::string> value =
        nameEnd > nameStart
            ? host.variable(std::string(path.substr(nameStart, nameEnd - nameStart)))
            : std::nullopt;
    if (value) {
      out += *value;
    } else {
      out.append(path.substr(i, next - i));
    }
    i = next > i ? next : i + 1;
  }
  return out;
}

// For example "/../a/./b/../c" gives "/a/c", while "../../a" keeps both "..". Three or more
// leading slashes collapse to one.
std::string normalizePath(std::string_view path) {
  if (path.empty()) return ".";
  std::size_t slashes = 0;
  while (slashes < path.size() && path[slashes] == '/') ++slashes;
  const std::string lead = slashes == 2 ? "//" : slashes > 0 ? "/" : "";
  std::vector<std::string_view> kept;
  for (const std::string_view part : split(path)) {
    if (part == ".") continue;
    // A relative path keeps the ".." it cannot resolve; "/.." is "/".
    const bool keep =
        part != ".." || (lead.empty() && kept.empty()) || (!kept.empty() && kept.back() == "..");
    if (keep) {
      kept.push_back(part);
    } else if (!kept.empty()) {
      kept.pop_back();
    }
  }
  std::string out = lead;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out.append(kept[i]);
  }
  return out.empty() ? "." : out;
}

// Starts from "/" for an absolute pattern and from "" otherwise. The set sorts the results and
// removes duplicate strings, so two routes to the same spelled path yield it once.
std::vector<std::string> globDirectories(std::string_view pattern, const Host& host) {
  if (pattern.empty()) return {};
  std::vector<std::string> paths = {pattern[0] == '/' ? "/" : ""};
  Walk walk{host};
  for (const std::string_view component : split(pattern)) paths = step(paths, component, walk);
  std::set<std::string> found;
  for (std::string& path : paths) {
    // Literal components were never checked, so existence is tested only here; the empty start of
    // a relative pattern is never a result.
    if (!path.empty() && host.isDirectory(path)) found.insert(std::move(path));
  }
  return {found.begin(), found.end()};
}

}  // namespace calendar::sources
