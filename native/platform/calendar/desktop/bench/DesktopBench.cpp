// One week read from the desktop calendar service as the store reads it, in a
// process of its own as datewise does:
//
//   calendar_desktop_bench PLUGIN FROM TO
//
// Prints one JSON line: the milliseconds readDesktopCalendarsFrom took
// (probe, plugin, service), those the file reader took to answer the window
// from the calendars' text, and what was found.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "calendar/StoreText.h"
#include "calendar/desktop/DesktopCalendars.h"
#include "calendar/ics/WindowAnswer.h"
#include "calendar/ics/ZoneCache.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PLUGIN FROM TO\n", argv[0]);
    return 1;
  }
  using Clock = std::chrono::steady_clock;
  const double from = std::stod(argv[2]), to = std::stod(argv[3]);
  const auto env = calendar::posixEnv("");
  const auto began = Clock::now();
  const auto calendars = calendar::readDesktopCalendarsFrom(*env, argv[1], from, to);
  const auto read = Clock::now();
  if (!calendars) return 1;
  calendar::ZoneCache zones;
  const calendar::AddressSet me;
  std::vector<calendar::Event> events;
  std::size_t bytes = 0;
  for (const calendar::DesktopCalendar& c : *calendars) {
    calendar::FileContext context;
    context.me = &me;
    context.calendar = c.calendar;
    calendar::appendFileEvents(c.ics, context, from, to, zones, events);
    bytes += c.ics.size();
  }
  const auto answered = Clock::now();
  using Ms = std::chrono::duration<double, std::milli>;
  std::cout << nlohmann::json{{"readMs", Ms(read - began).count()},
                              {"answerMs", Ms(answered - read).count()},
                              {"calendars", calendars->size()},
                              {"icsBytes", bytes},
                              {"events", events.size()}}
                   .dump()
            << "\n";
  return 0;
}
