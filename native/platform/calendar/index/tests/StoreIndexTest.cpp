/*
 * Checks the store index against the store's own full read. Each test builds a small or random
 * store of calendar files and answers a window through openIndex and queryStore. It compares that
 * answer, flattened to text by describe, with a read made with DATEWISE_NO_INDEX set. The indexed
 * helper opens, queries and finishes an index in that order, and gives nothing when openIndex
 * refuses. Other tests damage the database, kill or fork runs during a refresh, or point the cache
 * at places with loose permissions or links; each then expects a right indexed answer, or a full
 * read that leaves the cache as it was.
 */
#include "calendar/index/IndexCache.h"
#include "calendar/store/Pipeline.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <random>

#include "calendar/IcsCalendarStore.h"
#include "testing/ChildProcess.h"
#include "testing/StoreFixture.h"

namespace calendar {
namespace {

namespace fs = std::filesystem;

// Every value of every event, so that two answers compare byte for byte.
std::string describe(const std::vector<Event>& events) {
  // Values are joined with spaces and each event ends in a newline, so any difference between two
  // answers, order included, makes the strings differ.
  std::string out;
  char number[64];
  // %a prints a double in exact hexadecimal form, so two times one bit apart still print
  // differently, where a decimal format could round them together; an absent value prints as a
  // dash.
  const auto num = [&](std::optional<double> d) {
    if (!d) return std::string("-");
    std::snprintf(number, sizeof number, "%a", *d);
    return std::string(number);
  };
  // Text is quoted so an empty string, printed as '', stays distinct from an absent one, printed
  // as -.
  const auto text = [](const std::optional<std::string>& s) { return s ? "'" + *s + "'" : "-"; };
  // A participant prints as type/status/me/name/url, with the enums cast through int64 so they
  // print as numbers.
  const auto person = [&](const Participant& p) {
    return std::to_string(static_cast<std::int64_t>(p.participantType)) + "/" +
           std::to_string(static_cast<std::int64_t>(p.participantStatus)) + "/" +
           (p.isCurrentUser ? "me" : "") + "/" + text(p.name) + "/" + p.url;
  };
  for (const Event& e : events) {
    out += e.calendarItemIdentifier + " " + std::to_string(static_cast<std::int64_t>(e.status)) +
           " " + num(e.startDate) + " " + num(e.endDate) + " " + (e.isAllDay ? "allday " : "") +
           text(e.eventIdentifier) + " " + text(e.title) + " " + text(e.location) + " " +
           text(e.notes) + " " + text(e.url);
    // The calendar's title, its type as a number, and w or r from allowsContentModifications;
    // nothing at all when the event has no calendar.
    if (e.calendar) {
      out += " cal=" + e.calendar->title + "/" +
             std::to_string(static_cast<std::int64_t>(e.calendar->type)) + "/" +
             (e.calendar->allowsContentModifications ? "w" : "r");
    }
    if (e.organizer) out += " org=" + person(*e.organizer);
    if (e.attendees) {
      out += " att=";
      for (const Participant& p : *e.attendees) out += person(p) + ";";
    }
    out += "\n";
  }
  return out;
}

constexpr double k2025 = 1735689600;  // 2025-01-01T00:00:00Z

class StoreIndexTest : public StoreFixture {
 protected:
  // Every helper below works under top_ and store_, which are taken from the fixture once per
  // test; the cache directory sits under top_.
  void SetUp() override {
    StoreFixture::SetUp();
    top_ = top();
    store_ = root();
    options_.cacheDirectory = top_ + "/cache/datewise";
    // The differential runs check the index's own path, not only the re-read
    // of files just written.
    options_.racySeconds = 0;
  }
  void TearDown() override {
    // A test may leave the cache at mode 0500; owner rights come back first so that the fixture's
    // teardown can remove it.
    chmod(options_.cacheDirectory.c_str(), 0700);
    StoreFixture::TearDown();
  }

  // The store's own full read, past any index.
  std::string full(double start, double end) {
    // The variable is cleared once the answer is taken, so that later indexed runs and store opens
    // in the same test use the index again.
    setVariable("DATEWISE_NO_INDEX", "1");
    auto store = openIcsCalendarStore(env(), store_, "");
    const std::string answer =
        describe(store->eventsMatching(store->predicateForEvents(start, end)));
    setVariable("DATEWISE_NO_INDEX", std::nullopt);
    return answer;
  }
  // The pipeline's answer with the index as its cache; nothing when no index
  // could be had.
  std::optional<std::string> indexed(double start, double end) {
    // The pipeline is given the store as an absolute path, as the benchmark gives it too.
    const std::string store = absolutePath(store_);
    auto index = openIndex(store, options_);
    if (!index) return std::nullopt;
    // A fresh ZoneCache per run, so no zone read by an earlier run in this process can stand in
    // for a zone the index failed to keep.
    ZoneCache zones;
    const auto events = queryStore(env(), store, Window{start, end}, *index, zones);
    index->finish();
    return describe(events);
  }
  // The index answers, and with what a full read gives.
  void expectSame(double start, double end, const std::string& context) {
    // ASSERT returns from this helper when no index could be had; a caller in a loop then checks
    // HasFailure to stop there.
    const auto answer = indexed(start, end);
    ASSERT_TRUE(answer) << context;
    EXPECT_EQ(*answer, full(start, end)) << context;
  }

  std::string databasePath() {
    // Gives the first .db entry, or an empty string when there is none; directory_iterator throws
    // when the directory does not exist.
    for (const auto& entry : fs::directory_iterator(options_.cacheDirectory)) {
      if (entry.path().extension() == ".db") return entry.path();
    }
    return "";
  }

  // Three events: a weekly series timed in the zone that kBerlin defines, whose attendee carries
  // the address written in me; a single UTC event; and an all-day event in a one-file calendar
  // named by X-WR-CALNAME.
  void smallStore() {
    write("me", "me@example.com\n");
    write("calendars/work/displayname", "Work\n");
    write("calendars/work/a.ics",
          "BEGIN:VCALENDAR\n" + std::string(kBerlin) +
              "BEGIN:VEVENT\nUID:a\nDTSTART;TZID=Europe/Berlin:20250106T100000\n"
              "DTEND;TZID=Europe/Berlin:20250106T110000\nRRULE:FREQ=WEEKLY\nSUMMARY:Weekly\n"
              "ATTENDEE;PARTSTAT=ACCEPTED:mailto:me@example.com\nEND:VEVENT\nEND:VCALENDAR\n");
    write("calendars/work/b.ics",
          "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:b\nDTSTART:20250108T120000Z\n"
          "DTEND:20250108T130000Z\nSUMMARY:Once\nEND:VEVENT\nEND:VCALENDAR\n");
    write("calendars/home.ics",
          "BEGIN:VCALENDAR\nX-WR-CALNAME:Home\nBEGIN:VEVENT\nUID:c\n"
          "DTSTART;VALUE=DATE:20250107\nSUMMARY:Day off\nEND:VEVENT\nEND:VCALENDAR\n");
  }

  std::string top_;
  std::string store_;
  IndexOptions options_;
};

// ---- differential: random stores, random changes, random windows -----------

class RandomStore {
 public:
  // Every choice comes from this one generator in call order, so a seed replays the same store,
  // changes and windows as long as the calls keep their order.
  explicit RandomStore(unsigned seed) : rng_(seed) {}

  // Uniform over 0 to n-1; n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // A time on one of 120 days after k2025, at a whole hour. For example, day 3 and hour 10 give
  // k2025 + 3*86400 + 10*3600 = k2025 + 295200. The result is a bare date or a date-time with no
  // zone suffix; callers add Z or TZID.
  std::string when(bool date) {
    const int day = pick(120);
    char text[32];
    const std::time_t t = static_cast<std::time_t>(k2025) + day * 86400 + pick(24) * 3600;
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(text, sizeof text, date ? "%Y%m%d" : "%Y%m%dT%H%M%S", &tm);
    return text;
  }

  // One start in five is an all-day date, and date tells the caller so. The rest are split evenly
  // among local time in Berlin, UTC with Z, and floating time with no zone.
  std::string start(bool& date) {
    date = pick(5) == 0;
    if (date) return "DTSTART;VALUE=DATE:" + when(true) + "\n";
    switch (pick(3)) {
      case 0:
        return "DTSTART;TZID=Europe/Berlin:" + when(false) + "\n";
      case 1:
        return "DTSTART:" + when(false) + "Z\n";
      default:
        return "DTSTART:" + when(false) + "\n";
    }
  }

  std::string event(const std::string& uid) {
    bool date = false;
    std::string lines = "BEGIN:VEVENT\nUID:" + uid + "\n" + start(date);
    // Half of the timed events get a DURATION of 1 to 5 hours; all-day events never do.
    if (!date && pick(2) == 0) lines += "DURATION:PT" + std::to_string(1 + pick(5)) + "H\n";
    // Two of the six entries are empty, so one event in three does not recur; the plain DAILY and
    // the MONTHLY rules have no end.
    static const char* const rules[] = {"",
                                        "",
                                        "RRULE:FREQ=WEEKLY;COUNT=6\n",
                                        "RRULE:FREQ=DAILY\n",
                                        "RRULE:FREQ=DAILY;INTERVAL=3;UNTIL=20250401T000000Z\n",
                                        "RRULE:FREQ=MONTHLY;BYMONTHDAY=5,20\n"};
    lines += rules[pick(6)];
    // RDATE and EXDATE times are drawn freely, so they may or may not fall on an occurrence of the
    // rule.
    if (pick(4) == 0) lines += "RDATE:" + when(false) + "Z\n";
    if (pick(4) == 0) lines += "EXDATE:" + when(false) + "Z\n";
    lines += "SUMMARY:Event " + std::to_string(pick(1000)) + "\n";
    if (pick(3) == 0) lines += "STATUS:CANCELLED\n";
    // Two of the entries differ only in case, and alt is an address that a later change may list
    // in me.
    static const char* const people[] = {"mailto:me@example.com", "mailto:ME@example.com",
                                         "mailto:bob@example.com", "mailto:alt@example.com"};
    // Zero to two attendees, named P2 then P1 as the count goes down.
    for (int i = pick(3); i > 0; --i) {
      lines += "ATTENDEE;CN=P" + std::to_string(i) + ";PARTSTAT=ACCEPTED:" + people[pick(4)] + "\n";
    }
    return lines + "END:VEVENT\n";
  }

  // movedZone writes kBerlinMoved in place of kBerlin, for the change that redefines a file's
  // zone.
  std::string file(bool movedZone = false) {
    std::string text = "BEGIN:VCALENDAR\nVERSION:2.0\n";
    text += movedZone ? kBerlinMoved : kBerlin;
    const std::string uid = "u" + std::to_string(pick(1000000));
    text += event(uid);
    // One file in three adds an override of the series with the same UID; its RECURRENCE-ID is
    // random and may match no occurrence.
    if (pick(3) == 0) {
      // An override of the series, moved somewhere in the first months.
      bool date = false;
      text += "BEGIN:VEVENT\nUID:" + uid + "\nRECURRENCE-ID:" + when(false) + "Z\n" + start(date) +
              "SUMMARY:Moved\nEND:VEVENT\n";
    }
    // One file in four adds a second event whose UID is drawn from only 100 choices, so two files
    // can share it.
    if (pick(4) == 0) text += event("other" + std::to_string(pick(100)));
    return text + "END:VCALENDAR\n";
  }

  // Starts fall between 20 days before k2025 and 139 days after it, at any second; lengths are an
  // hour, a day, a week, 40 days or 400 days.
  std::pair<double, double> window() {
    const double start = k2025 - 20 * 86400 + pick(160) * 86400.0 + pick(86400);
    const double lengths[] = {3600, 86400, 7 * 86400.0, 40 * 86400.0, 400 * 86400.0};
    return {start, start + lengths[pick(5)]};
  }

 private:
  std::mt19937 rng_;
};

// real/work lies outside calendars and is reached through the calendars/work link made below; the
// other three are real directories.
const char* const kCollections[] = {"real/work", "calendars/account/one", "calendars/account/two",
                                    "calendars/plain"};

// CALENDAR_INDEX_SEEDS=N runs N seeds (a longer search than the default one).
TEST_F(StoreIndexTest, AnswersAsAFullReadDoesThroughRandomChanges) {
  // atoi of a value that is no number gives 0, and then no seed runs at all.
  const char* seeds = std::getenv("CALENDAR_INDEX_SEEDS");
  const unsigned last = seeds != nullptr ? static_cast<unsigned>(std::atoi(seeds)) : 1;
  for (unsigned seed = 1; seed <= last; ++seed) {
    // TearDown then SetUp give each seed an empty store and cache; on the first seed this replaces
    // what gtest's own SetUp made.
    TearDown();
    SetUp();
    RandomStore random(seed);
    std::vector<std::string> files;
    // Names are drawn from 100000, so a repeated path overwrites an earlier file and the list
    // holds that path twice.
    const auto addFile = [&] {
      const std::string path = std::string(kCollections[random.pick(4)]) + "/f" +
                               std::to_string(random.pick(100000)) + ".ics";
      write(path, random.file());
      files.push_back(path);
    };
    write("me", "me@example.com\n");
    fs::create_directories(store_ + "/calendars");
    fs::create_symlink("../real/work", store_ + "/calendars/work");
    write("real/work/displayname", "Work\n");
    write("calendars/plain/kind", "caldav\n");
    write("calendars/file.ics",
          "BEGIN:VCALENDAR\nX-WR-CALNAME:Named\n" + random.event("cf") + "END:VCALENDAR\n");
    for (int i = 0; i < 12; ++i) addFile();
    // Names that are not UTF-8, for a calendar's title and an identifier.
    write("calendars/caf\xe9/\xff.ics", random.file());
    files.push_back("calendars/caf\xe9/\xff.ics");

    for (int step = 0; step < 30; ++step) {
      std::string change;
      // Twelve kinds of change, each with odds of 1 in 12; victim is drawn on every step where the
      // list is not empty, whatever the change.
      const int what = random.pick(12);
      const std::size_t victim = files.empty() ? 0 : random.pick(static_cast<int>(files.size()));
      // An empty list forces an add, so later steps have a victim.
      if (what == 0 || files.empty()) {
        change = "added";
        addFile();
      } else if (what == 1) {
        change = "modified in place " + files[victim];
        std::string text = random.file();
        // An fstream opened in|out does not truncate: a shorter text leaves the old tail behind,
        // and a longer one grows the file.
        std::fstream f(store_ + "/" + files[victim], std::ios::in | std::ios::out);
        f << text;  // over the old bytes: the size may stay, the inode does
      } else if (what == 2) {
        change = "replaced by rename " + files[victim];
        // The new text is written under another name and renamed over the old path, so the path
        // gets a new inode in one step.
        write(files[victim] + ".tmp", random.file());
        fs::rename(store_ + "/" + files[victim] + ".tmp", store_ + "/" + files[victim]);
      } else if (what == 3) {
        change = "deleted " + files[victim];
        remove(files[victim]);
        // Only one entry is erased; if the path was listed twice, later changes to the other entry
        // may find no file.
        files.erase(files.begin() + static_cast<long>(victim));
      } else if (what == 4) {
        change = "touched " + files[victim];
        // Null times set both timestamps to now; the bytes stay as they were.
        utimensat(AT_FDCWD, (store_ + "/" + files[victim]).c_str(), nullptr, 0);
      } else if (what == 5) {
        change = "zone redefined " + files[victim];
        write(files[victim], random.file(true));
      } else if (what == 6) {
        change = "displayname";
        // The collection's title changes while no .ics file does.
        write("real/work/displayname", "Work " + std::to_string(step) + "\n");
      } else if (what == 7) {
        change = "kind";
        // Changes the collection's metadata while no .ics file changes.
        write("calendars/plain/kind", random.pick(2) ? "exchange\n" : "7\n");
      } else if (what == 8) {
        change = "read-only";
        if (fs::exists(store_ + "/calendars/plain/read-only")) {
          remove("calendars/plain/read-only");
        } else {
          write("calendars/plain/read-only", "");
        }
      } else if (what == 9) {
        change = "link";
        // Removing and remaking the link makes everything under real/work vanish from the store
        // and return.
        if (fs::is_symlink(store_ + "/calendars/work")) {
          fs::remove(store_ + "/calendars/work");
        } else {
          fs::create_symlink("../real/work", store_ + "/calendars/work");
        }
      } else if (what == 10) {
        change = "me";
        // me is switched between a list of two addresses and a single line that begins with #,
        // which changes the me marks in describe's output.
        write("me", random.pick(2) ? "alt@example.com\nme@example.com\n" : "# nobody\n");
      } else {
        change = "zone of the process";
        static const char* const zones[] = {"Europe/Berlin", "America/New_York", "UTC",
                                            "Pacific/Kiritimati"};
        // Floating times have no zone of their own, so a change of TZ can move them, and the index
        // must agree with a full read under the new zone.
        setenv("TZ", zones[random.pick(4)], 1);
        tzset();
      }
      // Three windows after each change; the first failure returns from the whole test, so the
      // seed and step it names are the first that failed.
      for (int w = 0; w < 3; ++w) {
        const auto [start, end] = random.window();
        expectSame(start, end,
                   "seed " + std::to_string(seed) + " step " + std::to_string(step) + " after " +
                       change + " window " + std::to_string(start) + "+" +
                       std::to_string(end - start));
        if (HasFailure()) return;
      }
    }
  }
}

// ---- faults -------------------------------------------------------------------

// A damage done by one SQL statement on the database at `db`.
std::function<void(const std::string& db)> sql(const char* statement) {
  // Return codes are ignored; what the test checks is the answers after the damage, whatever the
  // statement did.
  return [statement](const std::string& db) {
    sqlite3* h = nullptr;
    sqlite3_open(db.c_str(), &h);
    sqlite3_exec(h, statement, nullptr, nullptr, nullptr);
    sqlite3_close(h);
  };
}

TEST_F(StoreIndexTest, DamagedIndexIsRebuiltAndTheAnswerStaysRight) {
  const struct {
    const char* name;
    std::function<void(const std::string& db)> damage;
  } cases[] = {
      {"garbage header",
       [](const std::string& db) {
         // Without trunc, the text overwrites the file's first bytes and the length stays.
         std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
         f << "this is not a database at all";
       }},
      {"pages overwritten",
       [](const std::string& db) {
         std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
         // Two 4096-byte blocks are overwritten, starting right after the first.
         f.seekp(4096);
         f << std::string(8192, '\x5a');
       }},
      {"truncated to a page", [](const std::string& db) { fs::resize_file(db, 4096); }},
      {"truncated to nothing", [](const std::string& db) { fs::resize_file(db, 0); }},
      {"the list of files altered",
       sql("UPDATE manifest SET data = substr(data, 1, 60) || x'00' || "
           "substr(data, 62)")},
      {"the list of files gone", sql("DELETE FROM manifest")},
      {"a kept file digest altered",
       sql("UPDATE digest SET data = substr(data, 1, 50) || x'7f' || substr(data, 52)")},
      {"file digests swapped",
       sql("UPDATE digest SET data = (SELECT d.data FROM digest d WHERE d.id != "
           "digest.id LIMIT 1)")},
      {"older format", sql("PRAGMA user_version = 999")},
      {"another store's index", sql("UPDATE meta SET value = '/elsewhere'")},
  };
  smallStore();
  // The window is 14 * 86400 = 1209600 seconds long and is shared by every case.
  const double start = k2025, end = k2025 + 14 * 86400;
  for (const auto& c : cases) {
    // Cases run one after another against whatever index the previous case left, and this run also
    // makes sure a database exists for databasePath.
    expectSame(start, end, std::string("before ") + c.name);
    const std::string db = databasePath();
    ASSERT_FALSE(db.empty());
    c.damage(db);
    // The damaged run may answer from a full read; the next one is indexed.
    const auto first = indexed(start, end);
    // The run right after the damage may also decline the index and give nothing; only an answer
    // it gives is compared.
    if (first) {
      EXPECT_EQ(*first, full(start, end)) << c.name;
    }
    // The second run after the damage must be indexed again and must answer right.
    expectSame(start, end, std::string("after ") + c.name);
  }
}

// The query's answer stands whatever happens while the index keeps what the
// query changed: memory running out there ends the keeping, not the answer,
// and the next run's index answers right.
TEST_F(StoreIndexTest, RunningOutOfMemoryWhileKeepingTheIndexLosesNoAnswer) {
  smallStore();
  const double start = k2025, end = k2025 + 14 * 86400;
  const std::string expected = full(start, end);
  // Memory runs out only once the query is over, in the commit.
  bool finishing = false;
  // The hook throws only once finishing is set, so the query runs untouched and the throw comes
  // from inside finish.
  options_.afterWrite = [&finishing] {
    if (finishing) throw std::bad_alloc();
  };
  const std::string store = absolutePath(store_);
  auto index = openIndex(store, options_);
  ASSERT_TRUE(index);
  ZoneCache zones;
  const auto events = queryStore(env(), store, Window{start, end}, *index, zones);
  finishing = true;
  // finish must not let the bad_alloc out, and the events already taken must still match the full
  // read.
  EXPECT_NO_THROW(index->finish());
  EXPECT_EQ(describe(events), expected);
  // The index is closed and the hook cleared before the next run, which opens the database again
  // and must answer right.
  index.reset();
  options_.afterWrite = nullptr;
  expectSame(start, end, "after the keeping failed");
}

// One line per entry: its path, then its size for regular files and nothing for anything else; the
// iterator throws if path does not exist.
std::string contentsOf(const std::string& path) {
  std::string out;
  for (const auto& entry : fs::recursive_directory_iterator(path)) {
    out += entry.path().string() + " " +
           (entry.is_regular_file() ? std::to_string(entry.file_size()) : "") + "\n";
  }
  return out;
}

TEST_F(StoreIndexTest, UnwritableCacheMeansAFullRead) {
  smallStore();
  // A regular file named blocker stands where a parent of the cache directory would have to be, so
  // the directory cannot be made.
  write("blocker", "a file where a directory should be");
  options_.cacheDirectory = store_ + "/blocker/datewise";
  EXPECT_FALSE(indexed(k2025, k2025 + 86400 * 7));
  // Permissions bind only those who are not root.
  const auto unwritable = [&] {
    // One indexed run first makes the cache; then the cache is made read-and-execute only for its
    // owner.
    options_.cacheDirectory = top_ + "/cache/datewise";
    expectSame(k2025, k2025 + 7 * 86400, "writable");
    ASSERT_EQ(chmod(options_.cacheDirectory.c_str(), 0500), 0);
    // A new, empty calendar file gives the next run a change to keep.
    write("calendars/work/c.ics", "BEGIN:VCALENDAR\nEND:VCALENDAR\n");
    const std::string before = contentsOf(options_.cacheDirectory);
    EXPECT_FALSE(indexed(k2025, k2025 + 7 * 86400)) << "an index it cannot write is not used";
    // The store then reads in full, with the full read's answer, and
    // leaves the cache as it was.
    auto store = openIcsCalendarStore(env(), store_, "");
    EXPECT_EQ(describe(store->eventsMatching(store->predicateForEvents(k2025, k2025 + 7 * 86400))),
              full(k2025, k2025 + 7 * 86400));
    // The cache's listing, sizes included, is unchanged after the store has run.
    EXPECT_EQ(contentsOf(options_.cacheDirectory), before);
  };
  EXPECT_TRUE(testsupport::asUnprivilegedUser(top_, unwritable));
}

TEST_F(StoreIndexTest, CacheIsPrivateToTheUser) {
  smallStore();
  // The first run makes the directories; the checks below expect 0700 on the cache directory and
  // its parent and 0600 on every entry inside.
  expectSame(k2025, k2025 + 7 * 86400, "first");
  struct stat st {};
  ASSERT_EQ(stat(options_.cacheDirectory.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((top_ + "/cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& entry : fs::directory_iterator(options_.cacheDirectory)) {
    ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
  }
}

// Every entry below `path` with its size, to see that nothing was written.

// A cache place that someone else can write, or that leads into someone
// else's directory, is not used: the query answers from a full read and
// writes nothing there. Run as a user that permissions bind; the other user
// is root, whose directory can only be made when the tests run as root.
TEST_F(StoreIndexTest, CacheOthersControlIsNotUsed) {
  smallStore();
  const double start = k2025, end = k2025 + 7 * 86400;
  const std::string expected = full(start, end);
  const std::string other = top_ + "-other";
  // The link case needs a directory of another user, which only a run as root can make; without
  // root that case is skipped below.
  const bool asRoot = geteuid() == 0;
  if (asRoot) {
    ASSERT_EQ(mkdir(other.c_str(), 0777), 0);
    ASSERT_EQ(chmod(other.c_str(), 0777), 0);
    // Files named store.db, store.lock and store.db-wal are planted with mode 0666, and the
    // listing taken next lets the test show afterwards that no run changed them.
    for (const char* name : {"store.db", "store.lock", "store.db-wal"}) {
      std::ofstream(other + "/" + name);
      chmod((other + "/" + name).c_str(), 0666);
    }
  }
  const std::string before = asRoot ? contentsOf(other) : "";
  const auto refused = [&] {
    struct Case {
      const char* name;
      std::string cache;
      std::function<void()> make;
    } cases[] = {
        {"a directory anyone may write", top_ + "/c1/datewise",
         [&] {
           fs::create_directories(top_ + "/c1/datewise");
           chmod((top_ + "/c1/datewise").c_str(), 0777);
         }},
        {"a directory its group may write", top_ + "/c2/datewise",
         [&] {
           fs::create_directories(top_ + "/c2/datewise");
           chmod((top_ + "/c2/datewise").c_str(), 0770);
         }},
        {"below a directory anyone may write", top_ + "/c3/open/datewise",
         [&] {
           fs::create_directories(top_ + "/c3/open");
           chmod((top_ + "/c3/open").c_str(), 0777);
         }},
        {"a link into another user's directory", top_ + "/c4/datewise",
         [&] {
           fs::create_directories(top_ + "/c4");
           fs::create_directory_symlink(other, top_ + "/c4/datewise");
         }},
    };
    for (const Case& c : cases) {
      if (!asRoot && c.cache.find("/c4/") != std::string::npos) continue;
      c.make();
      // When the cache path does not exist after make, as in the case below a writable directory,
      // the listing before is empty.
      const std::string inside = fs::exists(c.cache) ? contentsOf(c.cache) : "";
      options_.cacheDirectory = c.cache;
      EXPECT_FALSE(indexed(start, end)) << c.name;
      EXPECT_EQ(fs::exists(c.cache) ? contentsOf(c.cache) : "", inside) << c.name;
    }
    // The store then reads in full, with the same answer.
    setVariable("XDG_CACHE_HOME", top_ + "/c1");
    auto store = openIcsCalendarStore(env(), store_, "");
    EXPECT_EQ(describe(store->eventsMatching(store->predicateForEvents(start, end))), expected);
    // A directory prints with an empty size, hence the space at the end of the line; a single line
    // shows that nothing was written below c1/datewise.
    EXPECT_EQ(contentsOf(top_ + "/c1"), top_ + "/c1/datewise \n");
  };
  EXPECT_TRUE(testsupport::asUnprivilegedUser(top_, refused));
  if (asRoot) {
    // Back in the test's own process, the other user's files must be as they were planted; they
    // are then removed, as they lie outside top_.
    EXPECT_EQ(contentsOf(other), before);
    fs::remove_all(other);
  }
}

// A symbolic link that nobody else can have placed or changed is followed:
// a cache reached through one (a ~/.cache that links elsewhere in the
// user's own home) is used, its databases made where the link leads.
TEST_F(StoreIndexTest, CacheReachedThroughASafeLinkIsUsed) {
  smallStore();
  const auto followed = [&] {
    struct Case {
      const char* name;
      std::string link, target, cache, real;
    } cases[] = {
        {"a relative link in the user's directory", top_ + "/l1/.cache", "data/cache",
         top_ + "/l1/.cache/datewise", top_ + "/l1/data/cache/datewise"},
        {"an absolute link", top_ + "/l2/.cache", top_ + "/l2/elsewhere",
         top_ + "/l2/.cache/datewise", top_ + "/l2/elsewhere/datewise"},
        {"the cache directory itself a link", top_ + "/l3/datewise", "kept", top_ + "/l3/datewise",
         top_ + "/l3/kept"},
        {"a link to a link", top_ + "/l4/a", "b", top_ + "/l4/a/datewise", top_ + "/l4/c/datewise"},
    };
    // For the link to a link: l4/a points to b, which points to c, so the real cache is
    // l4/c/datewise.
    fs::create_directories(top_ + "/l4");
    fs::create_directory_symlink("c", top_ + "/l4/b");
    for (const Case& c : cases) {
      // A relative target resolves against the link's own directory, so data/cache under l1 means
      // l1/data/cache.
      fs::create_directories(fs::path(c.link).parent_path());
      fs::create_directory_symlink(c.target, c.link);
      options_.cacheDirectory = c.cache;
      expectSame(k2025, k2025 + 7 * 86400, c.name);
      // databasePath looks in the real place, so it finds a .db only if the databases were made
      // where the link leads.
      options_.cacheDirectory = c.real;
      EXPECT_NE(databasePath(), "") << c.name;
    }
  };
  EXPECT_TRUE(testsupport::asUnprivilegedUser(top_, followed));
}

using testsupport::inChild;

TEST_F(StoreIndexTest, RunKilledDuringARefreshLeavesAUsableIndex) {
  smallStore();
  // Twenty more files give the refresh enough writes for the later kill points to fall inside it.
  for (int i = 0; i < 20; ++i) {
    write("calendars/work/n" + std::to_string(i) + ".ics",
          "BEGIN:VCALENDAR\nBEGIN:VEVENT\nDTSTART:20250109T0" + std::to_string(i % 10) +
              "0000Z\nSUMMARY:n\nEND:VEVENT\nEND:VCALENDAR\n");
  }
  // After each round one file is emptied, so the next round still has a real change to write.
  for (const int killAfter : {1, 10, 24}) {
    // Every file looks changed: the refresh rewrites them all.
    for (const auto& entry : fs::recursive_directory_iterator(store_ + "/calendars")) {
      utimensat(AT_FDCWD, entry.path().c_str(), nullptr, 0);
    }
    // The hook raises SIGKILL at the chosen write, so the process ends with no chance to clean up,
    // and the next run sees what a killed run leaves.
    const int status = inChild([&] {
      int writes = 0;
      options_.afterWrite = [&] {
        if (++writes == killAfter) raise(SIGKILL);
      };
      indexed(k2025, k2025 + 14 * 86400);
    });
    // A child that finished without reaching its kill point fails here.
    ASSERT_TRUE(WIFSIGNALED(status)) << killAfter;
    expectSame(k2025, k2025 + 14 * 86400, "killed after " + std::to_string(killAfter));
    write("calendars/work/n3.ics", "BEGIN:VCALENDAR\nEND:VCALENDAR\n");
  }
}

TEST_F(StoreIndexTest, RunsAtOnceEachAnswerRight) {
  smallStore();
  // Forty files give the concurrent runs enough work that they overlap.
  for (int i = 0; i < 40; ++i) {
    write("calendars/work/m" + std::to_string(i) + ".ics",
          "BEGIN:VCALENDAR\nBEGIN:VEVENT\nDTSTART:20250110T1" + std::to_string(i % 10) +
              "0000Z\nSUMMARY:m" + std::to_string(i) + "\nEND:VEVENT\nEND:VCALENDAR\n");
  }
  const double start = k2025, end = k2025 + 14 * 86400;
  for (int round = 0; round < 3; ++round) {
    // Each round changes one file first, so all four children find the index out of date at the
    // same moment.
    write("calendars/work/m" + std::to_string(round) + ".ics",
          "BEGIN:VCALENDAR\nBEGIN:VEVENT\nDTSTART:20250111T100000Z\nSUMMARY:changed\n"
          "END:VEVENT\nEND:VCALENDAR\n");
    std::vector<pid_t> children;
    for (int c = 0; c < 4; ++c) {
      // Each child writes its answer to a file of its own and leaves through _exit, which skips
      // gtest's teardown and static destructors in the forked copy.
      const pid_t pid = fork();
      if (pid == 0) {
        const auto answer = indexed(start, end);
        std::ofstream(top_ + "/answer" + std::to_string(c)) << (answer ? *answer : "none");
        _exit(0);
      }
      children.push_back(pid);
    }
    // All four children must end before the full read, so that it sees the store they saw.
    for (const pid_t pid : children) waitpid(pid, nullptr, 0);
    const std::string expected = full(start, end);
    int answered = 0;
    for (int c = 0; c < 4; ++c) {
      std::ifstream in(top_ + "/answer" + std::to_string(c));
      const std::string answer(std::istreambuf_iterator<char>(in), {});
      // A run that found the index busy for too long answers "none" and the
      // caller reads in full; every answer given is right.
      if (answer != "none") {
        EXPECT_EQ(answer, expected) << "round " << round << " child " << c;
        ++answered;
      }
    }
    // At least one of the four must get the index in each round.
    EXPECT_GT(answered, 0) << "round " << round << ": no run could use the index";
    expectSame(start, end, "after round " + std::to_string(round));
  }
}

TEST_F(StoreIndexTest, FileChangedWithinTheClockTickIsReadAgain) {
  // Unlike the other tests, racySeconds is left non-zero here, since this test is about a file
  // changed just after it was read.
  options_.racySeconds = 3;
  write("calendars/work/a.ics",
        "BEGIN:VCALENDAR\nBEGIN:VEVENT\nDTSTART:20250110T100000Z\nSUMMARY:AAAA\n"
        "END:VEVENT\nEND:VCALENDAR\n");
  expectSame(k2025, k2025 + 30 * 86400, "first");
  // Same size, same inode, and a modification time set back to the old one.
  const std::string path = store_ + "/calendars/work/a.ics";
  struct stat before {};
  stat(path.c_str(), &before);
  {
    std::fstream f(path, std::ios::in | std::ios::out);
    // Only the first lines are rewritten, and AAAA and BBBB have the same length, so the END lines
    // stay and the size does not change.
    f << "BEGIN:VCALENDAR\nBEGIN:VEVENT\nDTSTART:20250110T100000Z\nSUMMARY:BBBB\n";
  }
  // The old access and modification times are set back; utimensat has no way to set the change
  // time.
  const timespec times[2] = {before.st_atim, before.st_mtim};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
  expectSame(k2025, k2025 + 30 * 86400, "same size, old time");
}

TEST_F(StoreIndexTest, StoreQueriesGoThroughTheIndexUnlessBypassed) {
  smallStore();
  const std::string cache = top_ + "/xdg";
  setVariable("XDG_CACHE_HOME", cache);
  const double start = k2025, end = k2025 + 14 * 86400;
  auto store = openIcsCalendarStore(env(), store_, "");
  // Only the window query touches the cache.
  store->authorizationStatus();
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_EQ(describe(store->eventsMatching(store->predicateForEvents(start, end))),
            full(start, end));
  // The window query makes the cache at XDG_CACHE_HOME/datewise, the place that
  // defaultIndexDirectory gives.
  EXPECT_TRUE(fs::exists(cache + "/datewise"));
  fs::remove_all(cache);
  // With the bypass set, a store opened afterwards writes no cache at all and still gives the full
  // read's answer.
  setVariable("DATEWISE_NO_INDEX", "1");
  auto bypassing = openIcsCalendarStore(env(), store_, "");
  const std::string bypassed =
      describe(bypassing->eventsMatching(bypassing->predicateForEvents(start, end)));
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_EQ(bypassed, full(start, end));
}

TEST(IndexSwitch, BypassedByTheEnvironment) {
  const struct {
    const char* value;
    bool bypassed;
  } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}};
  for (const auto& c : cases) {
    std::map<std::string, std::string> variables;
    if (c.value != nullptr) variables["DATEWISE_NO_INDEX"] = c.value;
    EXPECT_EQ(indexBypassed(*isolatedEnv(variables)), c.bypassed) << (c.value ? c.value : "unset");
  }
}

TEST(IndexLocation, FollowsTheCacheConventions) {
  const struct {
    const char* xdg;
    const char* home;
    const char* expected;
  } cases[] = {{"/x/cache", "/h", "/x/cache/datewise"},
               {"", "/h", "/h/.cache/datewise"},
               {"relative", "/h", "/h/.cache/datewise"},
               {nullptr, nullptr, ""}};
  for (const auto& c : cases) {
    std::map<std::string, std::string> variables;
    if (c.xdg) variables["XDG_CACHE_HOME"] = c.xdg;
    if (c.home) variables["HOME"] = c.home;
    EXPECT_EQ(defaultIndexDirectory(*isolatedEnv(variables)), c.expected)
        << (c.xdg ? c.xdg : "unset");
  }
}

}  // namespace
}  // namespace calendar
