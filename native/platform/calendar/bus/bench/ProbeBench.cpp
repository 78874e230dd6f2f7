// One process that asks the session bus whether the desktop calendar
// service is there, as the store does before it loads the service's client
// (bench/run.sh times it against GioProbeBench.c doing the same through GIO).
// With an argument it ends before asking: the cost of its start alone.
#include <cstdio>
#include <memory>

#include "calendar/Env.h"
#include "calendar/bus/SessionBus.h"

int main(int argc, char**) {
  if (argc > 1) return 0;
  const std::unique_ptr<calendar::Env> env = calendar::posixEnv("");
  const auto bus = calendar::bus::sessionBus(*env);
  if (!bus) return 2;
  const auto found =
      calendar::bus::findServices(*bus, {"org.gnome.evolution.dataserver.Sources"}, 1000);
  if (found == calendar::bus::Services::noAnswer) return 2;
  std::printf("%s\n", found == calendar::bus::Services::present ? "present" : "absent");
  return 0;
}
