#include "calendar/thunderbird/DatabaseCopy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ThunderbirdFixture.h"
#include "calendar/StoreDisk.h"
#include "testing/StoreFixture.h"

namespace calendar::thunderbird {
namespace {

int count(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return -1;
  const int n = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1;
  sqlite3_finalize(stmt);
  return n;
}

// The profile's calendar-data as Thunderbird holds it while it runs: in WAL
// mode, under an exclusive lock, the newest rows only in the WAL.
class DatabaseCopyTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    data_ = top() + "/profile/calendar-data";
    std::filesystem::create_directories(data_);
    private_ = top() + "/private";
    ASSERT_EQ(mkdir(private_.c_str(), 0700), 0);
    thunderbird_ = testing::makeDatabase(data_ + "/local.sqlite", "");
    ASSERT_NE(thunderbird_, nullptr);
    exec(
        "PRAGMA wal_autocheckpoint=0; PRAGMA locking_mode=EXCLUSIVE;"
        "INSERT INTO cal_events(cal_id, id) VALUES('c', 'one')");
    db_ = data_ + "/local.sqlite";
  }
  void TearDown() override {
    sqlite3_close(thunderbird_);
    StoreFixture::TearDown();
  }
  void exec(const char* sql) {
    ASSERT_EQ(sqlite3_exec(thunderbird_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
  std::vector<std::string> profileFiles() { return sortedEntries(data_); }

  std::string data_, private_;
  sqlite3* thunderbird_ = nullptr;
  std::string db_;
};

TEST_F(DatabaseCopyTest, ACopyHoldsWhatIsStillInTheWalAndLeavesTheProfileAlone) {
  const std::vector<std::string> before = profileFiles();
  ASSERT_EQ(before, (std::vector<std::string>{"local.sqlite", "local.sqlite-wal"}));
  // A plain reader is locked out, as datewise would be.
  sqlite3* plain = nullptr;
  sqlite3_open_v2((data_ + "/local.sqlite").c_str(), &plain, SQLITE_OPEN_READONLY, nullptr);
  EXPECT_EQ(count(plain, "SELECT count(*) FROM cal_events"), -1);
  sqlite3_close(plain);

  CopyOptions options;
  std::vector<mode_t> modes;
  options.afterCopy = [&] {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(private_)) {
      struct stat st {};
      lstat(entry.path().c_str(), &st);
      modes.push_back(st.st_mode & 07777);
    }
  };
  {
    const auto copy = DatabaseCopy::make(db_, private_, options);
    ASSERT_TRUE(copy);
    EXPECT_EQ(count(copy->db(), "SELECT count(*) FROM cal_events"), 1);
    EXPECT_EQ(copy->key(), databaseKey(db_));
    // One directory of its own, the database and its WAL: private.
    EXPECT_EQ(modes, (std::vector<mode_t>{0700, 0600, 0600}));
  }
  EXPECT_TRUE(sortedEntries(private_).empty());
  EXPECT_EQ(profileFiles(), before);

  // The next write moves the version; a copy sees it.
  const FileKey first = databaseKey(db_);
  exec("INSERT INTO cal_events(cal_id, id) VALUES('c', 'two')");
  EXPECT_NE(databaseKey(db_), first);
  const auto copy = DatabaseCopy::make(db_, private_);
  ASSERT_TRUE(copy);
  EXPECT_EQ(count(copy->db(), "SELECT count(*) FROM cal_events"), 2);
}

TEST_F(DatabaseCopyTest, ADatabaseWrittenDuringTheCopyIsCopiedAgain) {
  CopyOptions options;
  int copies = 0;
  options.afterCopy = [&] {
    if (++copies == 1) exec("INSERT INTO cal_events(cal_id, id) VALUES('c', 'during')");
  };
  {
    const auto copy = DatabaseCopy::make(db_, private_, options);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copies, 2);
    EXPECT_EQ(count(copy->db(), "SELECT count(*) FROM cal_events"), 2);
  }

  // One that never holds still is given up, and nothing is left behind.
  options.afterCopy = [&] { exec("INSERT INTO cal_events(cal_id, id) VALUES('c', 'busy')"); };
  EXPECT_FALSE(DatabaseCopy::make(db_, private_, options));
  EXPECT_TRUE(sortedEntries(private_).empty());
}

TEST_F(DatabaseCopyTest, AMissingOrForeignDatabaseIsNoCopy) {
  EXPECT_FALSE(DatabaseCopy::make(data_ + "/cache.sqlite", private_));
  exec("UPDATE cal_calendar_schema_version SET version = 24");
  EXPECT_FALSE(DatabaseCopy::make(db_, private_));
  EXPECT_TRUE(sortedEntries(private_).empty());
}

TEST_F(DatabaseCopyTest, CopiesLeftByAKilledQueryAreRemovedLater) {
  // One left an hour ago, one of a query running now, and a file of the
  // cache that only looks like one.
  for (const char* name : {"thunderbird-old", "thunderbird-now"}) {
    ASSERT_EQ(mkdir((private_ + "/" + name).c_str(), 0700), 0);
    std::ofstream(private_ + "/" + name + "/db.sqlite") << "x";
  }
  std::ofstream(private_ + "/thunderbird-file") << "x";
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(2);
  std::filesystem::last_write_time(private_ + "/thunderbird-old", old);
  std::filesystem::last_write_time(private_ + "/thunderbird-file", old);
  EXPECT_EQ(copyDirectory(private_), private_);
  EXPECT_EQ(sortedEntries(private_),
            (std::vector<std::string>{"thunderbird-file", "thunderbird-now"}));
}

}  // namespace
}  // namespace calendar::thunderbird
