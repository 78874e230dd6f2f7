/*
 * Tests the desktop calendar lookup's helpers and its plugin loader. It covers how backend names
 * map to account kinds, how calendar text is assembled whatever the order of its parts, and that
 * without a reachable session bus the plugin is neither searched for nor loaded. It also covers
 * where plugin paths are derived from the program's location, and that elfFileFits refuses
 * truncated or inconsistent shared libraries. RecordingEnv wraps an isolated environment and
 * records each path the loader asks about, so tests can assert on exactly what was looked at.
 */
#include "calendar/desktop/DesktopCalendars.h"

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <libical/ical.h>
#include <link.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

#include "calendar/Plugins.h"
#include "calendar/desktop/tests/ClientLoaded.h"
#include "testing/Codes.h"

namespace calendar {
namespace {

TEST(DesktopCalendarsTest, BackendsGiveTheKindsOfTheirAccounts) {
  // Matching is exact: a different case ("CalDAV"), a trailing space ("local "), an unknown name
  // and the empty name all give -1.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"local", 0},        {"caldav", 1},  {"google", 1},   {"ews", 2},      {"exchange", 2},
      {"microsoft365", 2}, {"webcal", 3},  {"contacts", 4}, {"weather", -1}, {"", -1},
      {"CalDAV", -1},      {"local ", -1},
  };
  for (const auto& [backend, type] : cases)
    EXPECT_EQ(desktopCalendarType(backend), type) << backend;
}

TEST(DesktopCalendarsTest, TheCalendarTextDoesNotDependOnTheServicesOrder) {
  // The second component lacks a closing CRLF; the expected text shows one added.
  const std::vector<DesktopComponent> components = {
      {"b", "", "BEGIN:VEVENT\r\nUID:b\r\nEND:VEVENT\r\n"},
      {"a", "20250603T090000",
       "BEGIN:VEVENT\r\nUID:a\r\nRECURRENCE-ID:20250603T090000\r\nEND:VEVENT"},
      {"a", "", "BEGIN:VEVENT\r\nUID:a\r\nEND:VEVENT\r\n"},
      {"a", "20250602T090000",
       "BEGIN:VEVENT\r\nUID:a\r\nRECURRENCE-ID:20250602T090000\r\nEND:VEVENT\r\n"},
  };
  const std::vector<std::string> zones = {"BEGIN:VTIMEZONE\r\nTZID:X\r\nEND:VTIMEZONE\r\n"};
  // Expected order: zones first, then components by uid, and within a uid the master (empty
  // recurrence id) before its overrides, which follow in recurrence-id order.
  const std::string expected =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//datewise//desktop//EN\r\n"
      "BEGIN:VTIMEZONE\r\nTZID:X\r\nEND:VTIMEZONE\r\n"
      "BEGIN:VEVENT\r\nUID:a\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:a\r\nRECURRENCE-ID:20250602T090000\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:a\r\nRECURRENCE-ID:20250603T090000\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:b\r\nEND:VEVENT\r\n"
      "END:VCALENDAR\r\n";
  EXPECT_EQ(desktopCalendarText(zones, components), expected);
  // Reversed input must give the same text, so the order comes from sorting and not from the order
  // the service returned.
  std::vector<DesktopComponent> reversed(components.rbegin(), components.rend());
  EXPECT_EQ(desktopCalendarText(zones, reversed), expected);
}

// Records which paths the loader asks about.
class RecordingEnv final : public EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  // kindOf is const yet records each query, hence the mutable list below; the answer still comes
  // from the wrapped environment, so the loader's behaviour is unchanged.
  PathKind kindOf(const std::string& path) const override {
    asked.push_back(path);
    return EnvWrapper::kindOf(path);
  }
  mutable std::vector<std::string> asked;
};

TEST(DesktopCalendarsTest, WithoutABusThePluginIsNeitherLookedForNorLoaded) {
  const std::string directory = DESKTOP_PLUGIN_DIRECTORY;
  // Two worlds without a bus: no variables at all, and a runtime directory that does not exist; in
  // both, no asked path may name the plugin.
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
  // With a bus address set, exactly one path is asked about, the plugin in the build's plugin
  // directory, and libecal must stay unmapped.
  EXPECT_EQ(env.asked, std::vector<std::string>{directory + "/datewise-desktop.so"});
  EXPECT_FALSE(clientLoaded());
}

TEST(DesktopCalendarsTest, AWorldWithoutPluginsHasNoDesktopCalendars) {
  // No plugin directory is given here, so an empty record means the loader queried no path at all.
  const auto world = isolatedEnv({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
  RecordingEnv env(*world);
  EXPECT_EQ(readDesktopCalendars(env, 0, 86400), std::nullopt);
  EXPECT_TRUE(env.asked.empty());
}

TEST(DesktopCalendarsTest, PluginsAreLookedForBesideTheProgramThenInTheInstalledTree) {
  using Paths = std::vector<std::string>;
  // Relative plugin directories resolve against the program's directory: "/usr/libexec/datewise"
  // with this value gives "/usr/lib/x86_64-linux-gnu/datewise".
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
  // The program's own directory always comes first. "." and "" add nothing further. At the root
  // ".." stays "/". An empty or relative program, a trailing slash, an empty name or a name with
  // ".." give no candidates.
  for (const auto& c : cases) {
    EXPECT_EQ(pluginCandidates(c.program, c.name, c.pluginDir), c.expected)
        << c.program << " " << c.name << " " << c.pluginDir;
  }
}

// A shared library cut short, or whose headers point past its end, would be
// mapped past the end of the file: the loader's check refuses it. Tried on
// a real library, the iCalendar library this process has loaded.
TEST(DesktopCalendarsTest, OnlyWholeLibrariesAreLoaded) {
  Dl_info info{};
  // dladdr names the file of the loaded iCalendar library that holds icalcomponent_new; that file
  // is then read whole.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&icalcomponent_new), &info), 0);
  std::ifstream in(info.dli_fname, std::ios::binary);
  const std::string whole(std::istreambuf_iterator<char>(in), {});
  // Checked before the header copy below, which reads sizeof header bytes from the file.
  ASSERT_GT(whole.size(), 4096u) << info.dli_fname;
  ElfW(Ehdr) header;
  std::memcpy(&header, whole.data(), sizeof header);
  // Changes a field of a copy of the library at `offset`.
  const auto patched = [&](std::size_t offset, auto value) {
    std::string copy = whole;
    std::memcpy(copy.data() + offset, &value, sizeof value);
    return copy;
  };
  const std::size_t firstSegment = header.e_phoff;
  // The offset of the last section header entry, e.g. e_shoff 1000, 30 sections, 64-byte entries:
  // 1000 + 29 * 64 = 2856.
  const std::size_t lastSection = header.e_shoff + (header.e_shnum - 1) * sizeof(ElfW(Shdr));
  const struct {
    const char* name;
    std::string file;
    bool fits;
  } cases[] = {
      {"whole", whole, true},
      {"cut to half", whole.substr(0, whole.size() / 2), false},
      {"one byte short", whole.substr(0, whole.size() - 1), false},
      {"its header alone", whole.substr(0, sizeof header), false},
      {"empty", "", false},
      {"not ELF", "#!/bin/sh\n" + std::string(100, ' '), false},
      {"another class", patched(EI_CLASS, static_cast<unsigned char>(ELFCLASSNONE)), false},
      {"an executable", patched(offsetof(ElfW(Ehdr), e_type), static_cast<ElfW(Half)>(ET_EXEC)),
       false},
      {"program headers past the end",
       patched(offsetof(ElfW(Ehdr), e_phoff), static_cast<ElfW(Off)>(-64)), false},
      {"a segment past the end",
       patched(firstSegment + offsetof(ElfW(Phdr), p_filesz), static_cast<ElfW(Xword)>(-1)), false},
      {"section headers past the end",
       patched(offsetof(ElfW(Ehdr), e_shnum), static_cast<ElfW(Half)>(header.e_shnum + 1)), false},
      {"a section past the end",
       patched(lastSection + offsetof(ElfW(Shdr), sh_offset), static_cast<ElfW(Off)>(whole.size())),
       false},
  };
  // Cast -1 and -64 wrap to the largest offsets. One extra section header runs the table past the
  // end. A section starting at the file's size lies past it.
  for (const auto& c : cases) EXPECT_EQ(elfFileFits(c.file), c.fits) << c.name;
}

}  // namespace
}  // namespace calendar
