/*
 * Checks the profile lookup in four steps: the candidate folders built from the host's HOME, the
 * profile directory chosen from profiles.ini text against a base folder, preference files read
 * into a Prefs map, and the calendar list built from those prefs. readPrefs adds to a Prefs map it
 * is given, so a second text read into the same map overrides the first; the registry test relies
 * on this to stand in for user.js. prefsOf wraps a single read into a fresh map.
 */
#include "calendar/thunderbird/ThunderbirdProfile.h"

#include <gtest/gtest.h>

#include "sources/tests/FakeHost.h"

namespace calendar::thunderbird {
namespace {

// The three candidates keep a fixed order, each joined to HOME: the plain folder, then the snap
// folder, then the flatpak folder.
TEST(ThunderbirdProfileTest, FoldersAreTriedInTheirOrderFromHome) {
  sources::FakeHost fake;
  fake.environment = {{"HOME", "/home/ann"}};
  EXPECT_EQ(profileFolderCandidates(fake.host()),
            (std::vector<std::string>{"/home/ann/.thunderbird",
                                      "/home/ann/snap/thunderbird/common/.thunderbird",
                                      "/home/ann/.var/app/org.mozilla.Thunderbird/.thunderbird"}));
  // With no HOME in the environment, no folder is guessed at all; the list comes back empty.
  fake.environment.clear();
  EXPECT_TRUE(profileFolderCandidates(fake.host()).empty());
}

// In the first case Profile1 carries Default=1, yet the expected path is Profile0's. The Install
// section's Default names s68s7ylf.default-default, which is joined to the base "/h/.thunderbird".
TEST(ThunderbirdProfileTest, TheInstallDefaultWinsOverTheDecoy) {
  // Each case pairs profiles.ini text with the expected directory, or with nullopt when no profile
  // can be chosen.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      // What a first start makes: an empty Default=1 profile beside the real one.
      {"[Profile1]\nName=default\nIsRelative=1\nPath=7w1dnu70.default\nDefault=1\n\n"
       "[InstallFDC34C9F024745EB]\nDefault=s68s7ylf.default-default\nLocked=1\n\n"
       "[Profile0]\nName=default-default\nIsRelative=1\nPath=s68s7ylf.default-default\n",
       "/h/.thunderbird/s68s7ylf.default-default"},
      // The first Install section decides; an absolute profile stays absolute.
      {"[Install1]\nDefault=/data/tb\n[Install2]\nDefault=b\n[Profile0]\nPath=/data/tb\n"
       "IsRelative=0\n",
       "/data/tb"},
      {"[Profile0]\nPath=a\nIsRelative=1\n[Profile1]\nPath=b\nIsRelative=1\nDefault=1\n",
       "/h/.thunderbird/b"},
      {"\xef\xbb\xbf; comment\r\n[Profile0]\r\nPath = only \r\nIsRelative=1\r\n",
       "/h/.thunderbird/only"},
      {"[Profile0]\nPath=/abs/p\n", "/abs/p"},
      // Two profiles and no choice made: none is the user's.
      {"[Profile0]\nPath=a\n[Profile1]\nPath=b\n", std::nullopt},
      {"[General]\nStartWithLastProfile=1\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [ini, want] : cases) {
    // Streaming the ini text into the failure message shows which case broke.
    EXPECT_EQ(profileDirectory(ini, "/h/.thunderbird"), want) << ini;
  }
}

Prefs prefsOf(std::string_view text) {
  Prefs prefs;
  readPrefs(text, prefs);
  return prefs;
}

// Numbers come back as std::int64_t, so -42 keeps its sign, and booleans stay bool.
TEST(ThunderbirdProfileTest, PrefsAreReadAsMozillaWritesThem) {
  using P = Prefs;
  const std::pair<const char*, P> cases[] = {
      {"// Mozilla User Preferences\n\nuser_pref(\"a.b\", \"x\");\nuser_pref(\"c\", true);\n"
       "user_pref(\"d\", -42);\n",
       P{{"a.b", std::string("x")}, {"c", true}, {"d", std::int64_t{-42}}}},
      // Escapes: quotes, backslash, \n, \x, \u with a surrogate pair.
      {R"(user_pref("s", "q\"uo\\te\nA\x41\u00e9\ud83d\ude00");)",
       P{{"s", std::string("q\"uo\\te\nAA\xc3\xa9\xf0\x9f\x98\x80")}}},
      {"user_pref('single', 'quoted');", P{{"single", std::string("quoted")}}},
      // Comments of every kind, pref() with its attributes, a later value wins.
      {"/* block\n comment */ # hash\npref(\"p\", 1, locked); sticky_pref(\"p\", 2);"
       "user_pref(\"p\", 3); // end",
       P{{"p", std::int64_t{3}}}},
      // A statement that cannot be read is skipped up to its semicolon.
      {"user_pref(\"bad\" 1); user_pref(\"ok\", false); junk; user_pref(\"big\", 99999999999);"
       "user_pref(\"f\", 1.5); user_pref(\"ok2\", \"y\");",
       P{{"ok", false}, {"ok2", std::string("y")}}},
      {"user_pref(\"unterminated\", \"abc", P{}},
  };
  // In the skipping case, "big" (99999999999) and "f" (1.5) are missing from the expected map, so
  // those values are dropped along with the unreadable statements.
  for (const auto& [text, want] : cases) EXPECT_EQ(prefsOf(text), want) << text;
}

TEST(ThunderbirdProfileTest, TheRegistryNamesEachCalendarAndWhereItsEventsAre) {
  // sortOrder lists "gone", which has no registry entries, so it yields nothing. "off" is disabled
  // and "leftover" has only a color, so neither appears in the expected list.
  Prefs prefs = prefsOf(R"(
user_pref("calendar.list.sortOrder", "ics-file storage-1 gone");
user_pref("calendar.registry.storage-1.name", "Home");
user_pref("calendar.registry.storage-1.type", "storage");
user_pref("calendar.registry.storage-1.uri", "moz-storage-calendar://");
user_pref("calendar.registry.dav.name", "Work");
user_pref("calendar.registry.dav.type", "caldav");
user_pref("calendar.registry.dav.uri", "https://dav.example.com/cal/work/");
user_pref("calendar.registry.dav.cache.enabled", true);
user_pref("calendar.registry.dav.readOnly", true);
user_pref("calendar.registry.dav.imip.identity.key", "id2");
user_pref("mail.identity.id2.useremail", "ann@example.com");
user_pref("calendar.registry.dav-online.name", "Online only");
user_pref("calendar.registry.dav-online.type", "caldav");
user_pref("calendar.registry.dav-online.uri", "https://dav.example.com/cal/x/");
user_pref("calendar.registry.feed.name", "Holidays");
user_pref("calendar.registry.feed.type", "ics");
user_pref("calendar.registry.feed.uri", "webcal://example.com/h.ics");
user_pref("calendar.registry.feed.cache.always", true);
user_pref("calendar.registry.ics-file.name", "Team");
user_pref("calendar.registry.ics-file.type", "ics");
user_pref("calendar.registry.ics-file.uri", "file:///home/ann/My%20Calendars/team.ics");
user_pref("calendar.registry.ext.name", "Exchange");
user_pref("calendar.registry.ext.type", "owl-calendar");
user_pref("calendar.registry.ext.cache.enabled", true);
user_pref("calendar.registry.off.name", "Off");
user_pref("calendar.registry.off.type", "storage");
user_pref("calendar.registry.off.disabled", true);
user_pref("calendar.registry.leftover.color", "#ff0000");
)");
  // user.js, read after prefs.js, turns the online-only calendar's cache on.
  readPrefs(R"(user_pref("calendar.registry.dav-online.cache.enabled", true);)", prefs);
  // The file path defaults to empty; only a calendar whose events live in a file passes one.
  const auto cal = [](std::string id, std::string title, CalendarKind kind, bool writable,
                      std::string address, Events events, std::string file = "") {
    return RegistryCalendar{std::move(id),      std::move(title), kind,           writable,
                            std::move(address), events,           std::move(file)};
  };
  // The expected list starts with the sortOrder ids (ics-file, storage-1) and then gives the rest
  // in id order. dav is not writable because readOnly is true. Its address comes from
  // imip.identity.key "id2" through mail.identity.id2.useremail. The file URI's "%20" decodes to a
  // space. The unknown "owl-calendar" type maps to kUnknownKind.
  const std::vector<RegistryCalendar> want = {
      cal("ics-file", "Team", CalendarKind::local, true, "", Events::file,
          "/home/ann/My Calendars/team.ics"),
      cal("storage-1", "Home", CalendarKind::local, true, "", Events::local),
      cal("dav", "Work", CalendarKind::calDav, false, "ann@example.com", Events::cache),
      cal("dav-online", "Online only", CalendarKind::calDav, true, "", Events::cache),
      cal("ext", "Exchange", kUnknownKind, true, "", Events::cache),
      cal("feed", "Holidays", CalendarKind::subscription, true, "", Events::cache),
  };
  EXPECT_EQ(registryCalendars(prefs), want);

  // Without the offline cache a network calendar has nothing on disk.
  prefs.insert_or_assign("calendar.registry.dav.cache.enabled", false);
  // Index 2 is "dav". With cache.enabled turned off, its events move from Events::cache to
  // Events::none.
  EXPECT_EQ(registryCalendars(prefs)[2].events, Events::none);
}

}  // namespace
}  // namespace calendar::thunderbird
