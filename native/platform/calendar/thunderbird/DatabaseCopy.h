// A consistent private copy of one of Thunderbird's databases. Thunderbird
// keeps them in WAL mode and, while it runs, under an exclusive lock: a
// plain read-only open fails with "database is locked", and an immutable
// one misses whatever is still in the WAL. So the database and its -wal are
// copied byte for byte into a private directory, their size and times
// checked before and after (a copy is retried when they moved meanwhile),
// and the copy is opened. Nothing in the profile is ever opened for writing,
// created or changed; its -shm is never touched.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "calendar/StatBatch.h"

namespace calendar::thunderbird {

struct CopyOptions {
  int attempts = 5;
  // Tests: called between copying and the second look at the files.
  std::function<void()> afterCopy;
};

class DatabaseCopy {
 public:
  // Copies the database at `path` (and `path`-wal when it is not empty)
  // into a new directory of its own (0700, files 0600) made inside
  // `privateDirectory`, which must already be private to the user. Nothing when the database is
  // missing, keeps changing through every attempt, cannot be copied, or is not of the known schema
  // version.
  static std::unique_ptr<DatabaseCopy> make(const std::string& path,
                                            const std::string& privateDirectory,
                                            const CopyOptions& options = {});
  DatabaseCopy(const DatabaseCopy&) = delete;
  DatabaseCopy& operator=(const DatabaseCopy&) = delete;
  ~DatabaseCopy();  // closes the copy and removes its files

  sqlite3* db() const { return db_; }
  // The version the copy was taken of (databaseKey before and after), and
  // when the copy began, nanoseconds since 1970.
  const FileKey& key() const { return key_; }
  std::int64_t at() const { return at_; }

 private:
  DatabaseCopy() = default;

  std::string directory_;
  sqlite3* db_ = nullptr;
  FileKey key_;
  std::int64_t at_ = 0;
};

// How many copies this process has made, for tests and benchmarks that
// show a database was not read.
std::uint64_t copiesMade();

// A private directory for copies: `cacheDirectory` when it is private to
// the user (see privateCacheDirectory), else nothing. Copies that a process
// killed during its query left there (an hour old or more: no query takes
// that long) are removed on the way.
std::optional<std::string> copyDirectory(const std::string& cacheDirectory);

}  // namespace calendar::thunderbird
