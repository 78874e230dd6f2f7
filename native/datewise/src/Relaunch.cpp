/*
 * Builds and runs the disclaimed copy. relaunchExitCode gets the path from calls, drops
 * "--disclaim" from the arguments and adds the marker to the environment. It holds both as
 * NUL-terminated arrays in CStrings, spawns with the attributes from SpawnAttributes and waits for
 * the copy. Both helpers release what they hold when relaunchExitCode returns, on each of its
 * return paths.
 */
#include "Relaunch.h"

#include <dlfcn.h>
#include <sys/auxv.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

namespace datewise {
namespace {

constexpr std::string_view marker = "DATEWISE_DISCLAIMED";

// NUL-terminated copies for the spawn, released when the relaunch returns
// (in the program that is never: it exits).
class CStrings {
 public:
  explicit CStrings(const std::vector<std::string>& strings) {
    // Each string is copied with strdup, and a final nullptr ends the array, the form posix_spawn
    // takes for argv and envp.
    for (const std::string& s : strings) pointers_.push_back(strdup(s.c_str()));
    pointers_.push_back(nullptr);
  }
  ~CStrings() {
    for (char* p : pointers_) std::free(p);
  }
  CStrings(const CStrings&) = delete;
  CStrings& operator=(const CStrings&) = delete;
  char* const* data() const { return pointers_.data(); }

 private:
  std::vector<char*> pointers_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attributes_);
    // Present only where the platform can make the copy responsible for
    // itself; without it the copy runs with ordinary attribution.
    using Setter = int (*)(posix_spawnattr_t*, int);
    // Looked up at run time through dlsym, so the program needs no link-time reference and still
    // starts where the function is absent.
    if (void* found = dlsym(RTLD_DEFAULT, "responsibility_spawnattrs_setdisclaim")) {
      reinterpret_cast<Setter>(found)(&attributes_, 1);
    }
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

}  // namespace

std::optional<std::string> executablePath() {
  // AT_EXECFN is the name execve was given. getauxval gives 0 when it is missing, and an empty
  // name also falls through to /proc/self/exe.
  const auto* name = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (name && *name) return std::string(name);
  std::string buffer(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink neither NUL-terminates nor reports truncation, so a result that fills all 4096 bytes
  // is refused as possibly cut short.
  if (n <= 0 || size_t(n) >= buffer.size()) return std::nullopt;
  buffer.resize(size_t(n));
  return buffer;
}

std::vector<std::string> childArguments(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  std::copy_if(args.begin(), args.end(), std::back_inserter(out),
               [](const std::string& a) { return a != "--disclaim"; });
  return out;
}

std::vector<std::string> childEnvironment(char* const* envp) {
  std::map<std::string, std::string> variables;
  for (char* const* entry = envp; entry && *entry; ++entry) {
    std::string_view text(*entry);
    size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    // emplace leaves an existing name alone, so among duplicated entries the first wins, as getenv
    // finds it; entries without '=' were already skipped.
    variables.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  // Set after the copy so that any inherited value is replaced. The map also orders the resulting
  // entries by name.
  variables[std::string(marker)].assign(1, '1');
  std::vector<std::string> out;
  for (const auto& [name, value] : variables) {
    std::string& entry = out.emplace_back();
    entry.reserve(name.size() + 1 + value.size());
    entry.append(name).append(1, '=').append(value);
  }
  return out;
}

int exitCodeOfWaitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 1; }

int relaunchExitCode(const std::vector<std::string>& args, char* const* envp,
                     const SpawnCalls& calls) {
  SpawnAttributes attributes;
  std::optional<std::string> path = calls.executablePath();
  if (!path) return 1;
  CStrings argv(childArguments(args));
  CStrings environment(childEnvironment(envp));
  pid_t pid = 0;
  int result = calls.spawn(&pid, path->c_str(), attributes.get(), argv.data(), environment.data());
  if (result != 0) {
    // posix_spawn returns the error number itself rather than setting errno, so that number, in
    // decimal, is what the message shows.
    calls.writeError("datewise: re-exec failed (" + std::to_string(result) + ")\n");
    return 1;
  }
  int status = 0;
  // A wait interrupted by a signal is retried; any other failure ends with 1.
  while (calls.wait(pid, &status) < 0) {
    // Reporting success for a copy whose outcome is unknown would tell the
    // host application that the command ran.
    if (errno != EINTR) return 1;
  }
  return exitCodeOfWaitStatus(status);
}

}  // namespace datewise
