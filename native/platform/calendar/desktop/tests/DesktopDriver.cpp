// The end-to-end test's view of the desktop source, as one JSON line:
//
//   calendar_desktop_driver desktop PLUGIN FROM TO ME
//       what readDesktopCalendarsFrom returns for [FROM, TO) (seconds), each
//       calendar's text answered for the window by the file reader with ME
//       (the text of a store's `me` file) and the calendar's own addresses
//       as the user's, whether the service's client library got loaded, and
//       how long it all took
//   calendar_desktop_driver vdir DIR FROM TO ME
//       the events of the .ics files of DIR, read the same way
//
// The records leave out the calendar and the item identifier, which differ
// by source by design; everything else must agree between the two.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "calendar/StoreDisk.h"
#include "calendar/StoreText.h"
#include "calendar/bus/SessionBus.h"
#include "calendar/desktop/DesktopCalendars.h"
#include "calendar/desktop/tests/ClientLoaded.h"
#include "calendar/ics/WindowAnswer.h"
#include "calendar/ics/ZoneCache.h"

namespace {

using nlohmann::json;
using namespace calendar;

json participant(const Participant& p) {
  json out = {{"type", p.participantType},
              {"status", p.participantStatus},
              {"me", p.isCurrentUser},
              {"url", p.url}};
  if (p.name) out["name"] = *p.name;
  return out;
}

json record(const Event& e) {
  json out = {{"status", e.status}, {"allDay", e.isAllDay}};
  auto put = [&out](const char* key, const auto& value) {
    if (value) out[key] = *value;
  };
  put("start", e.startDate);
  put("end", e.endDate);
  put("uid", e.eventIdentifier);
  put("title", e.title);
  put("location", e.location);
  put("notes", e.notes);
  put("url", e.url);
  if (e.organizer) out["organizer"] = participant(*e.organizer);
  if (e.attendees) {
    out["attendees"] = json::array();
    for (const Participant& p : *e.attendees) out["attendees"].push_back(participant(p));
  }
  return out;
}

json events(const std::string& text, const AddressSet& me, double from, double to,
            ZoneCache& zones) {
  const std::string repaired = repairText(std::string(text));
  FileContext context;
  context.me = &me;
  std::vector<Event> found;
  appendFileEvents(repaired, context, from, to, zones, found);
  json out = json::array();
  for (const Event& e : found) out.push_back(record(e));
  return out;
}

// What the session bus says about the service, asked apart from the lookup.
const char* busAnswer(const Env& env) {
  const auto bus = bus::sessionBus(env);
  if (!bus) return "no bus";
  switch (bus::findServices(*bus, desktopServices(), 2000)) {
    case bus::Services::present:
      return "present";
    case bus::Services::absent:
      return "absent";
    case bus::Services::noAnswer:
      break;
  }
  return "no answer";
}

int desktop(const std::string& plugin, double from, double to, const std::string& me) {
  // The test hands its bus to this process's environment.
  const auto env = posixEnv("");
  const auto began = std::chrono::steady_clock::now();
  const auto calendars = readDesktopCalendarsFrom(*env, plugin, from, to);
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - began;
  json out = {
      {"elapsedMs", took.count()}, {"clientLoaded", clientLoaded()}, {"bus", busAnswer(*env)}};
  if (!calendars) {
    out["calendars"] = nullptr;
  } else {
    ZoneCache zones;
    out["calendars"] = json::array();
    for (const DesktopCalendar& c : *calendars) {
      std::string addresses = me + "\n";
      for (const std::string& a : c.userAddresses) addresses += a + "\n";
      out["calendars"].push_back({{"uid", c.uid},
                                  {"title", c.calendar.title},
                                  {"type", c.calendar.type},
                                  {"writable", c.calendar.allowsContentModifications},
                                  {"addresses", c.userAddresses},
                                  {"ics", c.ics},
                                  {"events", events(c.ics, parseMe(addresses), from, to, zones)}});
    }
  }
  std::cout << out.dump() << "\n";
  return 0;
}

int vdir(const std::string& dir, double from, double to, const std::string& meText) {
  ZoneCache zones;
  const AddressSet me = parseMe(meText);
  json out = json::array();
  for (const std::string& name : sortedEntries(dir)) {
    if (!isIcsName(name)) continue;
    std::ifstream in(dir + "/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    for (json& e : events(text.str(), me, from, to, zones)) out.push_back(std::move(e));
  }
  std::cout << json{{"events", out}}.dump() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s desktop PLUGIN FROM TO ME | vdir DIR FROM TO ME\n", argv[0]);
    return 1;
  }
  const std::string mode = argv[1];
  const double from = std::stod(argv[3]), to = std::stod(argv[4]);
  if (mode == "desktop") return desktop(argv[2], from, to, argv[5]);
  if (mode == "vdir") return vdir(argv[2], from, to, argv[5]);
  return 1;
}
