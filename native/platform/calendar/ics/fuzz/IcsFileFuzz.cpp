// Reads arbitrary bytes as one calendar file over a fixed window. Oracle: the
// reader never crashes or hangs, every text it returns is valid UTF-8, and
// every occurrence lies in the window by the overlap rule.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "calendar/StoreText.h"
#include "calendar/ics/FileSpan.h"
#include "calendar/ics/WindowAnswer.h"

namespace {

void checkText(const std::optional<std::string>& text) {
  if (text) check(common::isValidUtf8(*text) && text->find('\0') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  calendar::ZoneCache& zones = calendar::fuzz::setUp("Europe/Berlin");
  const calendar::AddressSet& me = calendar::fuzz::me();
  const std::string text =
      calendar::repairUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
  check(common::isValidUtf8(text));
  calendar::FileContext context;
  context.itemPath = "fuzz/f.ics";
  context.me = &me;
  std::vector<calendar::Event> events;
  const double start = 1748736000, end = 1751328000;  // June 2025
  calendar::appendFileEvents(text, context, start, end, zones, events);
  zones.limitSize();
  // The span that spares parsing must never hide an event.
  check(events.empty() || calendar::fileSpan(calendar::scanIcs(text)).meets(start, end));
  for (const calendar::Event& e : events) {
    check(e.startDate && e.endDate && *e.endDate >= *e.startDate);
    const bool inWindow = *e.endDate > *e.startDate ? *e.startDate<end&& * e.endDate> start
                                                    : *e.startDate >= start && *e.startDate < end;
    check(inWindow);
    for (const auto* text : {&e.title, &e.location, &e.notes, &e.url, &e.eventIdentifier}) {
      checkText(*text);
    }
    for (const auto& p : e.attendees.value_or(std::vector<calendar::Participant>{})) {
      checkText(p.name);
      checkText(p.url);
    }
  }
  return 0;
}
