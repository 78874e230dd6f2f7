/*
 * Connects Outputs and SpawnCalls to the running process. Lines and usage texts go to the standard
 * descriptors through common::writeAll, and status words go through buffered stdout.
 * reexecDisclaimed relaunches through posix_spawn and waitpid, then exits with the copy's code.
 */
#include "Process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/WriteAll.h"

namespace datewise {

namespace {

class ProcessOutputs final : public Outputs {
 public:
  void emitBytes(std::string_view line) override { common::writeAll(STDOUT_FILENO, line); }
  void printWord(std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  void writeError(std::string_view text) override { common::writeAll(STDERR_FILENO, text); }
};

}  // namespace

Outputs& processOutputs() {
  // Created on first use and never deleted, so it stays usable on any exit path.
  static auto& outputs = *new ProcessOutputs();
  return outputs;
}

SpawnCalls processSpawnCalls() {
  SpawnCalls calls;
  calls.executablePath = executablePath;
  calls.spawn = [](pid_t* pid, const char* path, const posix_spawnattr_t* attributes,
                   char* const argv[], char* const envp[]) {
    // With no file actions the copy inherits the open descriptors, so it writes to the same
    // standard output and error.
    return posix_spawn(pid, path, nullptr, attributes, argv, envp);
  };
  calls.wait = [](pid_t pid, int* status) { return waitpid(pid, status, 0); };
  calls.writeError = [](std::string_view text) { common::writeAll(STDERR_FILENO, text); };
  return calls;
}

void reexecDisclaimed(const std::vector<std::string>& args, char* const* envp) {
  std::exit(relaunchExitCode(args, envp, processSpawnCalls()));
}

}  // namespace datewise
