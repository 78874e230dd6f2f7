// datewise: reports the calendar permission, asks for it, or lists the events
// of a window as one JSON line. The logic is in Datewise.cpp; this file only
// creates the two long-lived objects and hands the process (Process.h) to it.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Datewise.h"
#include "Process.h"
#include "calendar/IcsCalendarStore.h"

extern char** environ;

namespace {

// Created once, in this order, and never destroyed: the program may exit
// from anywhere.
const calendar::Env* world = nullptr;
calendar::CalendarStore* store = nullptr;

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  datewise::RunContext context;
  context.args = args;
  context.disclaimedMarker = std::getenv("DATEWISE_DISCLAIMED") != nullptr;
  context.relaunch = [&args]() -> int { datewise::reexecDisclaimed(args, environ); };
  context.openStore = []() -> calendar::CalendarStore& {
    if (!store) {
      // The store's world is this process's: its environment, its user's
      // files, and the plugins installed beside the program.
      world = calendar::posixEnv(calendar::programPluginDirectory()).release();
      if (world) {
        store = calendar::openIcsCalendarStore(*world, calendar::defaultStoreDirectory(*world),
                                               DATEWISE_CALENDAR_USAGE)
                    .release();
      }
    }
    if (!store) {
      // Memory ran out before the first file was read: nothing to answer.
      std::fputs("datewise: out of memory\n", stderr);
      std::_Exit(1);
    }
    return *store;
  };
  context.outputs = &datewise::processOutputs();
  std::exit(datewise::run(context));
}
