// The database an index keeps in the cache directory: one SQLite file per
// store, with a lock file beside it, private to the user. Every call that
// fails throws DbError; IndexCache catches it, so nothing escapes the index.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace calendar {

// A failed SQLite call: the run gives up on the index.
struct DbError {
  int code;
};

// Whether a failure means the database is damaged (and is best rebuilt),
// rather than busy or out of room.
bool isCorruption(int code);

class Statement {
 public:
  Statement(sqlite3* db, const char* sql);
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& bind(int i, std::int64_t v);
  Statement& bind(int i, std::string_view text);
  Statement& bindBlob(int i, std::string_view bytes);
  // True while there is a row.
  bool step();
  // Steps to the end, then resets for the next use.
  void run();
  void reset();
  std::int64_t integer(int column) const;
  // A text or blob column, valid until the statement steps or resets.
  std::string_view text(int column) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

enum class Opened { ready, rebuild, unavailable };

class IndexDatabase {
 public:
  // `base` is the path of the store's files without their suffixes (.db,
  // .lock); `store` the store's absolute path, which the database records.
  IndexDatabase(std::string base, std::string store);
  IndexDatabase(const IndexDatabase&) = delete;
  IndexDatabase& operator=(const IndexDatabase&) = delete;
  ~IndexDatabase();  // rolls back what was not committed

  // Takes the lock (shared: queries of one store run side by side), opens
  // the database and begins the query's transaction. `rebuild` for a
  // database of another format or store, or a damaged one; `unavailable`
  // when the files cannot be had (or are not the user's own) or another
  // process holds them too long. Does not throw.
  Opened open();
  // Commits the transaction. Throws DbError.
  void commit();
  // Rolls back and closes; open() may be called again.
  void close();

  // Inside the transaction: drops every digest when what digests depend on
  // beyond the files (the zone rules, the local time zone) has changed.
  void checkZoneEnvironment();

  // The manifest's bytes, valid until the manifest is saved or the
  // transaction ends.
  std::string_view manifest();
  void saveManifest(std::string_view bytes);

  std::optional<std::string> listing(const std::string& path);
  void putListing(const std::string& path, std::string_view bytes);
  // Forgets the listings of every directory not in `seen`.
  void pruneListings(const std::unordered_set<std::string>& seen);

  std::optional<std::string> digest(std::uint64_t pathHash);
  void putDigest(std::uint64_t pathHash, std::string_view bytes);
  void dropDigest(std::uint64_t pathHash);

  // What a source without files keeps under a name of its own (see
  // FileCache::record).
  std::optional<std::string> record(const std::string& name);
  void putRecord(const std::string& name, std::string_view bytes);

 private:
  bool lockShared();
  bool checkFormat();

  const std::string base_;
  const std::string store_;
  int lock_ = -1;
  sqlite3* db_ = nullptr;
  bool inTransaction_ = false;
  std::optional<Statement> manifestRead_;
  std::optional<Statement> listingRead_;
  std::optional<Statement> digestRead_;
};

// Removes a store's database when nobody else has it open, so that the next
// attempt starts afresh. False when another process is using it.
bool discardIndex(const std::string& base);

// The cache directory at `path`, ready for the user's databases: created
// when missing (0700, with its missing parents), and used only when it and
// every directory above it belong to the user or root and cannot be written
// by anyone else (a directory with the sticky bit, such as /tmp, excepted
// above it). The directory's real path, with no symbolic link left in it;
// nothing when it cannot be had or is not private.
std::optional<std::string> privateCacheDirectory(const std::string& path);

}  // namespace calendar
