/*
 * Checks that kdeCalendarType maps each pair of resource instance name and remote id to the
 * expected calendar kind. Kinds are compared as integers, so a row can also expect -1 where no
 * known kind applies.
 */
#include "calendar/kde/KdeCalendars.h"

#include <gtest/gtest.h>

namespace calendar {
namespace {

TEST(KdeCalendarsTest, KindsFromTheResource) {
  struct Case {
    const char* resource;
    const char* remoteId;
    // Kept as an integer rather than the enum, so that one table can hold -1 next to the
    // enumerators.
    std::int64_t type;  // of CalendarKind
  };
  // For the ical resource the kind depends on the remote id: http and webcal URLs, in any letter
  // case, give one kind, while local paths and file URLs give another.
  const Case cases[] = {
      {"akonadi_google_resource_0", "primary", 1},
      {"akonadi_davgroupware_resource_12", "https://dav.example.com/cal/", 1},
      {"akonadi_ews_resource_0", "AAMk", 2},
      {"akonadi_ical_resource_1", "http://127.0.0.1:8000/team.ics", 3},
      {"akonadi_ical_resource_1", "WEBCAL://example.com/x.ics", 3},
      {"akonadi_ical_resource_0", "/home/ann/cal.ics", 0},
      {"akonadi_ical_resource_0", "file:///home/ann/cal.ics", 0},
      {"akonadi_icaldir_resource_0", "/home/ann/dir", 0},
      {"akonadi_birthdays_resource", "akonadi_birthdays_resource", 4},
      {"akonadi_openxchange_resource_0", "x", -1},
      // The number is an instance's, not part of the type.
      {"akonadi_google_resource_x", "primary", -1},
      {"akonadi_google_resource", "primary", 1},
      {"", "", -1},
  };
  for (const auto& [resource, remoteId, type] : cases) {
    // Streaming both inputs on failure shows which row went wrong.
    EXPECT_EQ(static_cast<std::int64_t>(kdeCalendarType(resource, remoteId)), type)
        << resource << " " << remoteId;
  }
}

}  // namespace
}  // namespace calendar
