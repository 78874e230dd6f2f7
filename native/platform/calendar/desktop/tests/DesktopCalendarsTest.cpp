#include "calendar/desktop/DesktopCalendars.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace calendar {
namespace {

TEST(DesktopCalendarsTest, BackendsGiveTheKindsOfTheirAccounts) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"local", 0},        {"caldav", 1},  {"google", 1},   {"ews", 2},      {"exchange", 2},
      {"microsoft365", 2}, {"webcal", 3},  {"contacts", 4}, {"weather", -1}, {"", -1},
      {"CalDAV", -1},      {"local ", -1},
  };
  for (const auto& [backend, type] : cases)
    EXPECT_EQ(desktopCalendarType(backend), type) << backend;
}

TEST(DesktopCalendarsTest, TheCalendarTextDoesNotDependOnTheServicesOrder) {
  const std::vector<DesktopComponent> components = {
      {"b", "", "BEGIN:VEVENT\r\nUID:b\r\nEND:VEVENT\r\n"},
      {"a", "20250603T090000",
       "BEGIN:VEVENT\r\nUID:a\r\nRECURRENCE-ID:20250603T090000\r\nEND:VEVENT"},
      {"a", "", "BEGIN:VEVENT\r\nUID:a\r\nEND:VEVENT\r\n"},
      {"a", "20250602T090000",
       "BEGIN:VEVENT\r\nUID:a\r\nRECURRENCE-ID:20250602T090000\r\nEND:VEVENT\r\n"},
  };
  const std::vector<std::string> zones = {"BEGIN:VTIMEZONE\r\nTZID:X\r\nEND:VTIMEZONE\r\n"};
  const std::string expected =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//datewise//desktop//EN\r\n"
      "BEGIN:VTIMEZONE\r\nTZID:X\r\nEND:VTIMEZONE\r\n"
      "BEGIN:VEVENT\r\nUID:a\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:a\r\nRECURRENCE-ID:20250602T090000\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:a\r\nRECURRENCE-ID:20250603T090000\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:b\r\nEND:VEVENT\r\n"
      "END:VCALENDAR\r\n";
  EXPECT_EQ(desktopCalendarText(zones, components), expected);
  std::vector<DesktopComponent> reversed(components.rbegin(), components.rend());
  EXPECT_EQ(desktopCalendarText(zones, reversed), expected);
}

TEST(DesktopCalendarsTest, WithoutABusNothingIsTriedAndNothingIsLoaded) {
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
  EXPECT_EQ(readDesktopCalendars(0, 86400), std::nullopt);
  // A bus that is not there is no bus either.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  EXPECT_EQ(readDesktopCalendarsFrom("/proc/self/exe", 0, 86400), std::nullopt);
}

TEST(DesktopCalendarsTest, ThePluginIsLookedForBesideTheProgram) {
  const std::string path = desktopPluginPath();
  const std::string suffix = "/datewise-desktop.so";
  ASSERT_GT(path.size(), suffix.size());
  EXPECT_EQ(path.substr(path.size() - suffix.size()), suffix) << path;
}

}  // namespace
}  // namespace calendar
