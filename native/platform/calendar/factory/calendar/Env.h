// The world the calendar store lives in: the environment variables and home
// directories it may read, the file system it walks, and where its plugins
// are. The store finds everything outside its own directory (the calendar
// programs' configurations, the session bus, its plugins, the cache of its
// index) only through the Env it was opened with, so that a test can build a
// world that holds nothing but what the test puts there (no calendar
// program's configuration, no session bus, a cache of its own), and the
// program builds the real one once, in main. The calendar files themselves,
// the folders that hold them and the index's databases are read on the real
// disk (StoreDisk.h): the index keys each file by its version there.
//
// The session bus is found from the variables (DBUS_SESSION_BUS_ADDRESS, else
// $XDG_RUNTIME_DIR/bus): a world without them has no bus.
//
// Implementations must be safe to call from several threads at once: the
// store checks files for change on a few threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace calendar {

enum class PathKind { directory, file, other };

// Which file or directory a path leads to, so that one reached twice by two
// paths is known as one.
struct FileIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool operator<(const FileIdentity& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
  bool operator==(const FileIdentity&) const = default;
};

class Env {
 public:
  Env() = default;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  virtual ~Env() = default;

  // An environment variable; nothing when it is unset.
  virtual std::optional<std::string> variable(const std::string& name) const = 0;

  // A user's home directory from the user database ("" for the user the
  // process runs as); nothing when there is no such user or no database.
  virtual std::optional<std::string> homeOf(const std::string& user) const = 0;

  // The directory that holds the store's plugins (datewise-desktop.so);
  // empty when there are none to load.
  virtual std::string pluginDirectory() const = 0;

  // The names in a directory in byte order, without "." and ".."; empty when
  // it cannot be read.
  virtual std::vector<std::string> sortedEntries(const std::string& path) const = 0;

  // What `path` is after following symbolic links; `other` for a broken
  // link or anything that is neither a directory nor a regular file.
  virtual PathKind kindOf(const std::string& path) const = 0;

  // Whether `path` names anything at all (a broken link does not).
  virtual bool exists(const std::string& path) const = 0;

  // The identity of what `path` leads to; nothing when it leads nowhere.
  virtual std::optional<FileIdentity> identity(const std::string& path) const = 0;

  // Whether the user may write to `path`.
  virtual bool writable(const std::string& path) const = 0;

  // The bytes of the regular file at `path`, read without blocking on a FIFO
  // or device; nothing when it is missing, not a regular file, unreadable or
  // larger than the store reads.
  virtual std::optional<std::string> readFile(const std::string& path) const = 0;
};

// Forwards every call to another Env, `target`, which must outlive the
// wrapper: a test overrides only the call it breaks.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(const Env& target) : target_(target) {}

  std::optional<std::string> variable(const std::string& name) const override {
    return target_.variable(name);
  }
  std::optional<std::string> homeOf(const std::string& user) const override {
    return target_.homeOf(user);
  }
  std::string pluginDirectory() const override { return target_.pluginDirectory(); }
  std::vector<std::string> sortedEntries(const std::string& path) const override {
    return target_.sortedEntries(path);
  }
  PathKind kindOf(const std::string& path) const override { return target_.kindOf(path); }
  bool exists(const std::string& path) const override { return target_.exists(path); }
  std::optional<FileIdentity> identity(const std::string& path) const override {
    return target_.identity(path);
  }
  bool writable(const std::string& path) const override { return target_.writable(path); }
  std::optional<std::string> readFile(const std::string& path) const override {
    return target_.readFile(path);
  }

 private:
  const Env& target_;
};

// The process's own world: its environment variables (as they are at each
// call), the user database, the file system, and plugins in
// `pluginDirectory` (empty: none). Nothing when memory runs out.
std::unique_ptr<Env> posixEnv(std::string pluginDirectory);

// The file system of the process, but only the variables given and no user
// database: `~` is HOME, and nobody else's home can be found. What a test
// hands the store, so that it never sees the calendars of the person
// running it. Throws std::bad_alloc when memory runs out.
std::unique_ptr<Env> isolatedEnv(std::map<std::string, std::string> variables,
                                 std::string pluginDirectory = "");

// Where the running program's plugins are: beside the program when a plugin
// is there (a build tree), else the installed plugin directory relative to
// the program (Plugins.h); empty when neither holds one.
std::string programPluginDirectory();

}  // namespace calendar
