// The store reading a Thunderbird profile: its calendars after the other
// kinds, their events through the one pipeline, and the index keeping what
// it read for as long as the databases do not change.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "ThunderbirdFixture.h"
#include "calendar/StoreDisk.h"
#include "calendar/index/IndexCache.h"
#include "calendar/store/Pipeline.h"
#include "calendar/thunderbird/DatabaseCopy.h"
#include "testing/StoreFixture.h"

namespace calendar::thunderbird {
namespace {

// 2024-03-04 10:00 UTC, and an hour in microseconds.
constexpr std::int64_t kMonday = 1709546400'000'000;
// An hour is 3600 s times 1,000,000 µs. eventRow ends each event kHour after its start.
constexpr std::int64_t kHour = 3600'000'000;

// Builds SQL for one event row plus one attendee row. The values are spliced in as text, so ids
// and titles passed here must contain no single quote.
std::string eventRow(const std::string& calId, const std::string& id, const std::string& title,
                     std::int64_t start) {
  return "INSERT INTO cal_events(cal_id, id, title, flags, event_start, event_start_tz,"
         " event_end, event_end_tz) VALUES('" +
         calId + "', '" + id + "', '" + title + "', 2, " + std::to_string(start) + ", 'UTC', " +
         std::to_string(start + kHour) + ", 'UTC');" +
         "INSERT INTO cal_attendees(item_id, cal_id, icalString) VALUES('" + id + "', '" + calId +
         "', 'ATTENDEE;CN=Me:mailto:ann@example.com');";
}

// Builds a home folder holding a Thunderbird profile with two SQLite databases and an ics file. It
// keeps both database handles open for the whole test, as a running Thunderbird would.
class ThunderbirdStoreTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    const std::string home = top() + "/home";
    profile_ = home + "/.thunderbird/abc.default-release";
    std::filesystem::create_directories(profile_ + "/calendar-data");
    // Profile1 is a decoy marked Default=1 whose folder is never created. The Install section's
    // Default points at abc.default-release, the only profile given a folder.
    put(home + "/.thunderbird/profiles.ini",
        "[Profile1]\nPath=decoy.default\nIsRelative=1\nDefault=1\n"
        "[Install4F96D1932A9F858E]\nDefault=abc.default-release\nLocked=1\n"
        "[Profile0]\nPath=abc.default-release\nIsRelative=1\n");
    // Calendars cover the cases: home is stored locally, work is CalDAV with its cache on, feed is
    // an ics URL with no cache, team is a read-only ics file, and off is disabled.
    put(profile_ + "/prefs.js", R"(
user_pref("calendar.list.sortOrder", "home work feed team off");
user_pref("calendar.registry.home.name", "Home");
user_pref("calendar.registry.home.type", "storage");
user_pref("calendar.registry.work.name", "Work");
user_pref("calendar.registry.work.type", "caldav");
user_pref("calendar.registry.work.cache.enabled", true);
user_pref("calendar.registry.work.imip.identity.key", "id1");
user_pref("mail.identity.id1.useremail", "ann@example.com");
user_pref("calendar.registry.feed.name", "Feed");
user_pref("calendar.registry.feed.type", "ics");
user_pref("calendar.registry.feed.uri", "https://example.com/feed.ics");
user_pref("calendar.registry.team.name", "Team");
user_pref("calendar.registry.team.type", "ics");
user_pref("calendar.registry.team.readOnly", true);
user_pref("calendar.registry.team.uri", "file://)" +
                                    top() + R"(/team.ics");
user_pref("calendar.registry.off.name", "Off");
user_pref("calendar.registry.off.type", "storage");
user_pref("calendar.registry.off.disabled", true);
)");
    // team.ics holds one event from 12:00 to 13:00 UTC on the 4th of March.
    put(top() + "/team.ics",
        "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:t\nSUMMARY:Planning\nDTSTART:20240304T120000Z\n"
        "DTEND:20240304T130000Z\nEND:VEVENT\nEND:VCALENDAR\n");
    // local.sqlite also holds a row for the disabled "off" calendar, so "Hidden" must never
    // appear.
    local_ = testing::makeDatabase(
        profile_ + "/calendar-data/local.sqlite",
        eventRow("home", "h1", "Dentist", kMonday) + eventRow("off", "o1", "Hidden", kMonday));
    // The feed calendar has no cache enabled, so its row in cache.sqlite ("Not cached") must be
    // ignored.
    cache_ = testing::makeDatabase(profile_ + "/calendar-data/cache.sqlite",
                                   eventRow("work", "w1", "Standup", kMonday + kHour) +
                                       eventRow("feed", "f1", "Not cached", kMonday));
    // Both handles must be open. AnUnchangedProfileIsNotCopiedAgain later writes through local_
    // while it stays open.
    ASSERT_TRUE(local_ && cache_);
  }
  // The databases are closed before the base fixture tears down its folders.
  void TearDown() override {
    sqlite3_close(local_);
    sqlite3_close(cache_);
    StoreFixture::TearDown();
  }
  static void put(const std::string& path, const std::string& text) {
    // Binary mode writes the text byte for byte, with no newline translation.
    std::ofstream(path, std::ios::binary) << text;
  }

  // The 4th of March 2024, through the store, or through the index alone
  // (trusting files changed just now).
  std::vector<std::string> summary(bool indexOnly = false) {
    std::vector<std::string> out;
    std::vector<Event> events;
    if (indexOnly) {
      IndexOptions options;
      options.cacheDirectory = top() + "/cache/datewise";
      options.racySeconds = 0;
      const std::string store = absolutePath(root());
      auto index = openIndex(store, options);
      EXPECT_TRUE(index);
      if (!index) return out;
      ZoneCache zones;
      // The window runs from 1709510400 to 1709596800, which is 86400 s, one UTC day. kMonday
      // (1709546400 s) falls 36000 s, or 10 hours, into it.
      events = queryStore(env(), store, Window{1709510400, 1709596800}, *index, zones);
      index->finish();
    } else {
      events = query(1709510400, 1709596800);
    }
    // Each event becomes "Title/type/w or r: title identifier", with " me" added when its first
    // attendee is the current user.
    for (const Event& e : events) {
      out.push_back(e.calendar->title + "/" +
                    std::to_string(static_cast<std::int64_t>(e.calendar->type)) +
                    (e.calendar->allowsContentModifications ? "/w" : "/r") + ": " +
                    e.title.value_or("") + " " + e.calendarItemIdentifier +
                    (e.attendees && (*e.attendees)[0].isCurrentUser ? " me" : ""));
    }
    return out;
  }

  std::string profile_;
  sqlite3* local_ = nullptr;
  sqlite3* cache_ = nullptr;
};

TEST_F(ThunderbirdStoreTest, TheProfilesCalendarsComeThroughThePipeline) {
  using V = std::vector<std::string>;
  // Team prints "r" because of its readOnly pref. Work's type prints as 1, while the local
  // calendars print 0.
  const V want = {
      "Home/0/w: Dentist thunderbird/home/2024#1",
      "Work/1/w: Standup thunderbird/work/2024#1 me",
      "Team/0/r: Planning thunderbird/team/team.ics#1",
  };
  EXPECT_EQ(summary(), want);
  // Without the index, the same.
  setVariable("DATEWISE_NO_INDEX", "1");
  EXPECT_EQ(summary(), want);
  setVariable("DATEWISE_NO_INDEX", std::nullopt);
  // The kinds the store's sources file leaves out are not read.
  put(root() + "/sources", "links\n");
  // A sources file listing only "links" leaves Thunderbird out, so nothing is returned.
  EXPECT_EQ(summary(), V{});
  put(root() + "/sources", "thunderbird\n");
  // Listing "thunderbird" again brings back the full result.
  EXPECT_EQ(summary(), want);
  // A sources file that cannot be read allows the linked calendars alone.
  std::filesystem::remove(root() + "/sources");
  std::filesystem::create_symlink(top() + "/nowhere", root() + "/sources");
  EXPECT_EQ(summary(), V{});
  // The file is removed so that the check below lists only what the reads left in the profile.
  std::filesystem::remove(root() + "/sources");
  // Nothing was left in the profile.
  EXPECT_EQ(sortedEntries(profile_ + "/calendar-data"),
            (V{"cache.sqlite", "cache.sqlite-wal", "local.sqlite", "local.sqlite-wal"}));
}

TEST_F(ThunderbirdStoreTest, AnUnchangedProfileIsNotCopiedAgain) {
  ASSERT_EQ(summary(true).size(), 3u);
  // Records how many copies the first read made, so the next reads can be measured against it.
  const std::uint64_t copies = copiesMade();
  EXPECT_EQ(summary(true).size(), 3u);
  // A second read of the unchanged profile makes no new copy; the index serves what it kept.
  EXPECT_EQ(copiesMade(), copies);
  // A row added while Thunderbird holds the database: seen at once.
  ASSERT_EQ(sqlite3_exec(local_, eventRow("home", "h2", "Added", kMonday + 2 * kHour).c_str(),
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // "Added" starts at 12:00, after Work's Standup at 11:00, yet it is expected at index 1, right
  // after Dentist. The events come grouped by calendar, not by time alone.
  EXPECT_EQ(summary(true).at(1), "Home/0/w: Added thunderbird/home/2024#2");
  // Only the database that changed was copied.
  EXPECT_EQ(copiesMade(), copies + 1);
}

}  // namespace
}  // namespace calendar::thunderbird
