// Reads arbitrary bytes as one calendar file. Oracle: every occurrence the
// library's reading of the file yields for a window lies inside the span
// computed from the file's scan (which the index records), in whichever of
// a few process zones the first byte picks; otherwise the index would skip
// a file that has events in the window.
#include <fuzzer/FuzzedDataProvider.h>

#include <libical/ical.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "FuzzSupport.h"
#include "calendar/StoreText.h"
#include "calendar/ics/FileSpan.h"
#include "calendar/ics/WindowAnswer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  calendar::ZoneCache& zones = calendar::fuzz::setUp();
  if (size == 0) return 0;
  static const char* const kZones[] = {"UTC", "Europe/Berlin", "Pacific/Kiritimati",
                                       "Pacific/Pago_Pago"};
  FuzzedDataProvider provider(data, size);
  setenv("TZ", kZones[provider.ConsumeIntegralInRange(0, 3)], 1);
  tzset();
  const std::string text = calendar::repairUtf8(provider.ConsumeRemainingBytesAsString());
  const calendar::FileSpan span = calendar::fileSpan(calendar::scanIcs(text));
  std::vector<calendar::Event> events;
  const double start = 1704067200, end = 1798761600;  // 2024 to 2027
  calendar::appendFileEvents(text, calendar::FileContext{}, start, end, zones, events);
  zones.limitSize();
  if (!events.empty()) check(span.meets(start, end));
  for (const calendar::Event& e : events) {
    check(span.lo <= *e.startDate);
    check(span.hi >= *e.endDate);
  }
  return 0;
}
