/*
 * Gives the store its view of the host through Env. DiskEnv answers every file-system question, by
 * calling the store's disk helpers or by calling stat and access directly. Its two leaves differ
 * only in where variables and home directories come from: PosixEnv reads the process environment
 * and the password database, while IsolatedEnv answers from a fixed map and knows only the current
 * user's home, as that map's HOME entry. programPluginDirectory works out the plugin directory
 * from the running program's path.
 */
#include "calendar/Env.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "calendar/Plugins.h"
#include "calendar/StoreDisk.h"

namespace calendar {

namespace {

// The file system part, the same in every world the store is given.
class DiskEnv : public Env {
 public:
  explicit DiskEnv(std::string pluginDirectory) : pluginDirectory_(std::move(pluginDirectory)) {}

  std::string pluginDirectory() const override { return pluginDirectory_; }
  std::vector<std::string> sortedEntries(const std::string& path) const override {
    return calendar::sortedEntries(path);
  }
  PathKind kindOf(const std::string& path) const override { return calendar::kindOf(path); }
  bool exists(const std::string& path) const override { return calendar::exists(path); }
  // Gives the path's device and inode numbers, so two paths that name one file compare equal. A
  // failed stat, as for a missing path, gives nullopt.
  std::optional<FileIdentity> identity(const std::string& path) const override {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                        static_cast<std::uint64_t>(st.st_ino)};
  }
  // True only when access reports that the process, checked by its real user and group IDs, may
  // write the path at the moment of the call.
  bool writable(const std::string& path) const override { return access(path.c_str(), W_OK) == 0; }
  std::optional<std::string> readFile(const std::string& path) const override {
    return readSmallFile(path);
  }

 private:
  const std::string pluginDirectory_;
};

class PosixEnv final : public DiskEnv {
 public:
  using DiskEnv::DiskEnv;

  std::optional<std::string> variable(const std::string& name) const override {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }
  // An empty user stands for the process's real user, as getuid gives it.
  std::optional<std::string> homeOf(const std::string& user) const override {
    // The reentrant calls: the access request's completion runs on a thread
    // of its own, and a static entry could change under a reader.
    std::vector<char> buffer(16384);
    passwd storage{};
    passwd* entry = nullptr;
    // The buffer grows fourfold while the lookup reports ERANGE: 16384, 65536, 262144, then
    // 1048576, where it stops growing. Any other error, or no entry for the user, leaves entry
    // null and gives nullopt.
    while (true) {
      const int error =
          user.empty() ? getpwuid_r(getuid(), &storage, buffer.data(), buffer.size(), &entry)
                       : getpwnam_r(user.c_str(), &storage, buffer.data(), buffer.size(), &entry);
      if (error != ERANGE || buffer.size() >= (std::size_t{1} << 20)) break;
      buffer.resize(buffer.size() * 4);
    }
    if (entry == nullptr || entry->pw_dir == nullptr) return std::nullopt;
    return std::string(entry->pw_dir);
  }
};

class IsolatedEnv final : public DiskEnv {
 public:
  IsolatedEnv(std::map<std::string, std::string> variables, std::string pluginDirectory)
      : DiskEnv(std::move(pluginDirectory)), variables_(std::move(variables)) {}

  std::optional<std::string> variable(const std::string& name) const override {
    const auto found = variables_.find(name);
    if (found == variables_.end()) return std::nullopt;
    return found->second;
  }
  std::optional<std::string> homeOf(const std::string& user) const override {
    // Only the current user's home is known, read from the map's HOME entry. Any named user gives
    // nullopt.
    if (!user.empty()) return std::nullopt;
    return variable("HOME");
  }

 private:
  const std::map<std::string, std::string> variables_;
};

}  // namespace

std::unique_ptr<Env> posixEnv(std::string pluginDirectory) {
  // An exception during construction, such as a failed allocation, comes back as nullptr, so
  // callers must check the result.
  try {
    return std::make_unique<PosixEnv>(std::move(pluginDirectory));
  } catch (...) {
    return nullptr;
  }
}

std::unique_ptr<Env> isolatedEnv(std::map<std::string, std::string> variables,
                                 std::string pluginDirectory) {
  return std::make_unique<IsolatedEnv>(std::move(variables), std::move(pluginDirectory));
}

std::string programPluginDirectory() {
  char buffer[PATH_MAX];
  // A failed read of the program's own path gives an empty string, and so does finding no plugin
  // at all.
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "";
  const std::string_view program(buffer, static_cast<std::size_t>(n));
  // Every plugin lies where the others do: the first place that holds any
  // of them is the directory.
  const std::vector<std::string> names = {"datewise-desktop.so", "datewise-kde.so"};
  // Every name's candidate at place 0 is tried before any name's candidate at place 1, so the
  // earlier place wins whichever plugin it holds. The directory returned is that candidate path up
  // to its last slash.
  for (std::size_t place = 0; place < 2; ++place) {
    for (const std::string& name : names) {
      const std::vector<std::string> paths = pluginCandidates(program, name);
      if (place < paths.size() && kindOf(paths[place]) == Kind::file) {
        return paths[place].substr(0, paths[place].rfind('/'));
      }
    }
  }
  return "";
}

}  // namespace calendar
