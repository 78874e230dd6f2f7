// Any bytes as the rows of one calendar: the text is cut at 0x00 bytes into
// the values of a series, its changed occurrence, and their side rows (the
// zone columns and whole lines are where Thunderbird's data is text).
// Oracle: every line of the VCALENDAR written is one content line of a
// property name, the events are balanced, and each row that is not deleted
// is one VEVENT.
#include <cstdint>
#include <string>
#include <vector>

#include "calendar/ics/fuzz/FuzzSupport.h"
#include "calendar/thunderbird/ThunderbirdEvents.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace calendar::thunderbird;
  calendar::ZoneCache& zones = calendar::fuzz::setUp("America/New_York");
  std::vector<std::string> f;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (f.size() < 12) {
    const std::size_t nul = in.find('\0');
    f.emplace_back(in.substr(0, nul));
    if (nul == std::string_view::npos) break;
    in.remove_prefix(nul + 1);
  }
  f.resize(12);
  const auto number = [&](std::size_t i) {
    std::uint64_t n = 0;
    for (const char c : f[i]) n = n * 31 + static_cast<unsigned char>(c);
    // Any time from 1800 to 2200.
    return static_cast<std::int64_t>(n % (400ULL * 365 * 86400 * 1000000)) -
           170LL * 365 * 86400 * 1000000;
  };
  CalendarRows rows;
  EventRow series;
  series.id = f[0];
  series.title = f[1];
  series.status = f[2];
  series.flags = number(3) & 1023;
  series.start = StoredTime{number(4), f[5]};
  series.end = StoredTime{number(4) + 3600000000, f[6]};
  EventRow moved = series;
  moved.flags = number(7) & 1023;
  moved.recurrenceId = StoredTime{number(8), f[5]};
  rows.events = {series, moved};
  rows.recurrences.push_back({{f[0], std::nullopt}, f[9]});
  rows.attendees.push_back({{f[0], moved.recurrenceId}, f[10]});
  rows.properties.push_back({{f[0], std::nullopt}, f[11], f[1]});
  rows.parameters.push_back({{f[0], std::nullopt}, f[11], f[2], f[10]});
  const std::string text = calendarText(rows, zones);
  int depth = 0, events = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = text.find("\r\n", pos);
    check(end != std::string::npos);
    const std::string_view line = std::string_view(text).substr(pos, end - pos);
    check(line.find_first_of("\r\n") == std::string_view::npos);
    const std::size_t name = line.find_first_of(";:");
    check(name != std::string_view::npos && name > 0);
    if (line == "BEGIN:VEVENT") ++depth, ++events;
    if (line == "END:VEVENT") --depth;
    check(depth == 0 || depth == 1);
    pos = end + 2;
  }
  check(depth == 0 && events == 2);
  return 0;
}
