// What datewise's logic needs from its process, wired to the real thing:
// standard output and error, and the spawning of the disclaimed copy. Only
// the program's main links this; the tests fake the same interfaces.
#pragma once

#include <string>
#include <vector>

#include "Datewise.h"
#include "Relaunch.h"

namespace datewise {

// Writes to the process's standard output and error: emitted lines and
// usage texts in one write each (the rest follows should a pipe take a line
// in parts), status words through buffered standard output.
Outputs& processOutputs();

// The real calls: executablePath, posix_spawn, waitpid, one write to
// standard error.
SpawnCalls processSpawnCalls();

// relaunchExitCode with the process's calls, then exit with its code.
[[noreturn]] void reexecDisclaimed(const std::vector<std::string>& args, char* const* envp);

}  // namespace datewise
