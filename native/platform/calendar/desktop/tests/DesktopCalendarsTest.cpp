#include "calendar/desktop/DesktopCalendars.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include "testing/Codes.h"

#include "calendar/desktop/PluginPaths.h"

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

// Records which paths the loader asks about.
class RecordingEnv final : public EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  PathKind kindOf(const std::string& path) const override {
    asked.push_back(path);
    return EnvWrapper::kindOf(path);
  }
  mutable std::vector<std::string> asked;
};

bool clientLoaded() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("libecal-") != std::string::npos) return true;
  }
  return false;
}

TEST(DesktopCalendarsTest, WithoutABusThePluginIsNeitherLookedForNorLoaded) {
  const std::string directory = DESKTOP_PLUGIN_DIRECTORY;
  const std::unique_ptr<Env> worlds[] = {
      isolatedEnv({}, directory),
      isolatedEnv({{"XDG_RUNTIME_DIR", "/nonexistent"}}, directory),
  };
  for (const auto& world : worlds) {
    RecordingEnv env(*world);
    EXPECT_EQ(readDesktopCalendars(env, 0, 86400), std::nullopt);
    for (const std::string& path : env.asked) {
      EXPECT_EQ(path.find("datewise-desktop.so"), std::string::npos) << path;
    }
  }
  // A bus whose socket is gone: the plugin is found, but no service answers,
  // so its client library is never loaded.
  const auto gone =
      isolatedEnv({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}}, directory);
  RecordingEnv env(*gone);
  EXPECT_EQ(readDesktopCalendars(env, 0, 86400), std::nullopt);
  EXPECT_EQ(env.asked, std::vector<std::string>{directory + "/datewise-desktop.so"});
  EXPECT_FALSE(clientLoaded());
}

TEST(DesktopCalendarsTest, AWorldWithoutPluginsHasNoDesktopCalendars) {
  const auto world = isolatedEnv({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
  RecordingEnv env(*world);
  EXPECT_EQ(readDesktopCalendars(env, 0, 86400), std::nullopt);
  EXPECT_TRUE(env.asked.empty());
}

TEST(DesktopCalendarsTest, PluginsAreLookedForBesideTheProgramThenInTheInstalledTree) {
  using Paths = std::vector<std::string>;
  const std::string multiarch = "../lib/x86_64-linux-gnu/datewise";
  const struct {
    const char* program;
    const char* name;
    std::string pluginDir;
    Paths expected;
  } cases[] = {
      // A build tree: the plugin is built beside the program.
      {"/src/build/plain/native/datewise/datewise",
       "datewise-desktop.so",
       "../lib/datewise",
       {"/src/build/plain/native/datewise/datewise-desktop.so",
        "/src/build/plain/native/lib/datewise/datewise-desktop.so"}},
      // Installed programs in libexec, plugins under the library directory.
      {"/usr/libexec/datewise",
       "datewise-desktop.so",
       multiarch,
       {"/usr/libexec/datewise-desktop.so",
        "/usr/lib/x86_64-linux-gnu/datewise/datewise-desktop.so"}},
      {"/tmp/stage/opt/helpers/libexec/datewise",
       "datewise-kde.so",
       "../lib/datewise",
       {"/tmp/stage/opt/helpers/libexec/datewise-kde.so",
        "/tmp/stage/opt/helpers/lib/datewise/datewise-kde.so"}},
      // A library directory outside the prefix, and none of its own.
      {"/usr/libexec/datewise",
       "datewise-desktop.so",
       "/opt/plugins",
       {"/usr/libexec/datewise-desktop.so", "/opt/plugins/datewise-desktop.so"}},
      {"/usr/libexec/datewise", "datewise-desktop.so", ".", {"/usr/libexec/datewise-desktop.so"}},
      {"/usr/libexec/datewise", "datewise-desktop.so", "", {"/usr/libexec/datewise-desktop.so"}},
      {"/datewise",
       "datewise-desktop.so",
       "../lib/datewise",
       {"/datewise-desktop.so", "/lib/datewise/datewise-desktop.so"}},
      // Nothing to go by.
      {"", "datewise-desktop.so", multiarch, {}},
      {"datewise", "datewise-desktop.so", multiarch, {}},
      {"/usr/libexec/", "datewise-desktop.so", multiarch, {}},
      {"/usr/libexec/datewise", "", multiarch, {}},
      {"/usr/libexec/datewise", "../datewise-desktop.so", multiarch, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pluginCandidates(c.program, c.name, c.pluginDir), c.expected)
        << c.program << " " << c.name << " " << c.pluginDir;
  }
}

}  // namespace
}  // namespace calendar
