// The paths that calendar programs' configurations name, expanded as those
// programs (Python ones) expand them. Pure functions of a path and a Host, so
// that tests need no disk.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/Env.h"

namespace calendar::sources {

// What the readers may ask of the process and the file system.
struct Host {
  // An environment variable; nothing when it is unset.
  std::function<std::optional<std::string>(const std::string& name)> variable;
  // A user's home directory by user name; nothing when there is no such user.
  std::function<std::optional<std::string>(const std::string& user)> homeOf;
  // The names of the subdirectories of `path` (links followed, hidden names
  // included), in byte order; empty when it cannot be read.
  std::function<std::vector<std::string>(const std::string& path)> subdirectories;
  // Whether `path` is a directory (links followed).
  std::function<bool(const std::string& path)> isDirectory;
  // A regular file's bytes (never blocked by a FIFO); nothing when it cannot
  // be read.
  std::function<std::optional<std::string>(const std::string& path)> readFile;
  // What tells the file or directory at `path` (links followed) from every
  // other; nothing when it cannot be had. May be left empty, for a tree
  // without links.
  std::function<std::optional<FileIdentity>(const std::string& path)> identity;
};

// What the store's world (Env.h) lets the readers see. The Host refers to
// `env`, which must outlive it.
Host hostOf(const Env& env);

// A variable that is set and not empty.
std::optional<std::string> nonEmpty(const Host& host, const std::string& name);

// `~` or `~user` at the start of `path` replaced by the home directory ($HOME,
// else the user database); left as written when it cannot be.
std::string expandUser(std::string_view path, const Host& host);

// `$NAME` and `${NAME}` (NAME of ASCII letters, digits and underscores)
// replaced by the variable's value; unset variables are left as written.
std::string expandVariables(std::string_view path, const Host& host);

// `path` without empty and "." components and with "x/.." pairs resolved
// lexically; "." for an empty result. Two leading slashes stay, as POSIX
// allows them a meaning of their own.
std::string normalizePath(std::string_view path);

// The directories matching a glob `pattern`, as Python's glob with
// recursive=True and a trailing "/" finds them: `*`, `?` and `[...]` within
// a name, `**` as a whole component for any number of directory levels;
// wildcards do not match names that start with ".". In byte order, each once.
// Unlike Python, `**` enters each directory once, however many links lead to
// it (a link to "." or ".." would otherwise be walked without end), at most
// kMaxGlobDepth levels down, and one glob enters at most kMaxGlobDirectories
// directories: a pattern such as "/**" finds the first ones of a walk of the
// whole file system.
constexpr std::size_t kMaxGlobDirectories = 100'000;
constexpr std::size_t kMaxGlobDepth = 64;
std::vector<std::string> globDirectories(std::string_view pattern, const Host& host);

}  // namespace calendar::sources
