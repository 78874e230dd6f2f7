#include "calendar/index/IndexDatabase.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>

#include "calendar/StatBatch.h"

namespace calendar {

namespace {

// Bumped whenever what the index holds or how it is computed changes: an
// index of another format is rebuilt.
constexpr int kFormat = 10;
constexpr int kBusyMilliseconds = 5000;

const char* const kSchema =
    "CREATE TABLE meta(name TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE manifest(id INTEGER PRIMARY KEY, data BLOB NOT NULL);"
    "CREATE TABLE listing(path TEXT PRIMARY KEY, data BLOB NOT NULL);"
    "CREATE TABLE digest(id INTEGER PRIMARY KEY, data BLOB NOT NULL);"
    "CREATE TABLE record(name TEXT PRIMARY KEY, data BLOB NOT NULL);";

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw DbError{sqlite3_extended_errcode(db)};
  }
}

// What digests depend on beyond the files: the zones a TZID names in the
// system's database and the local time floating times are read in.
std::string zoneEnvironment() {
  std::string out;
  for (const char* name : {"TZ", "TZDIR"}) {
    const char* value = std::getenv(name);
    out.append(name).append(value != nullptr ? "=" : "-").append(value != nullptr ? value : "");
    out.push_back('\n');
  }
  char link[PATH_MAX];
  const ssize_t n = readlink("/etc/localtime", link, sizeof link);
  if (n > 0) out.append(link, static_cast<std::size_t>(n));
  out.push_back('\n');
  for (const char* path : {"/etc/localtime", "/usr/share/zoneinfo/tzdata.zi"}) {
    const FileStat st = statAt(AT_FDCWD, path);
    for (const std::int64_t v :
         {static_cast<std::int64_t>(st.key.dev), static_cast<std::int64_t>(st.key.ino), st.key.size,
          st.key.mtimeNs, st.key.ctimeNs}) {
      out.append(std::to_string(v)).push_back(' ');
    }
    out.push_back('\n');
  }
  return out;
}

// Whether an open file or directory is one only this user controls: owned by
// the user (or root, for the directories above the cache) and writable by
// nobody else. Above the cache, a directory with the sticky bit (/tmp) lets
// others write but not replace what is ours.
bool privateTo(int fd, bool mayBeAbove) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  const bool owner = st.st_uid == geteuid() || (mayBeAbove && st.st_uid == 0);
  const bool shared = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return owner && (!shared || (mayBeAbove && (st.st_mode & S_ISVTX) != 0));
}

// A file of the cache, opened without following a symbolic link; -1 unless
// it is a regular file private to the user.
int openPrivateFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !privateTo(fd, false)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::deque<std::string> components(std::string_view path) {
  std::deque<std::string> out;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

bool isCorruption(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || primary == SQLITE_FORMAT ||
         primary == SQLITE_SCHEMA || primary == SQLITE_ERROR || primary == SQLITE_MISMATCH;
}

// ---- statements -------------------------------------------------------------

Statement::Statement(sqlite3* db, const char* sql) {
  if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
    throw DbError{sqlite3_extended_errcode(db)};
  }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int i, std::int64_t v) {
  if (const int rc = sqlite3_bind_int64(stmt_, i, v); rc != SQLITE_OK) throw DbError{rc};
  return *this;
}

Statement& Statement::bind(int i, std::string_view v) {
  const int rc = sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
  if (rc != SQLITE_OK) throw DbError{rc};
  return *this;
}

Statement& Statement::bindBlob(int i, std::string_view v) {
  const int rc = sqlite3_bind_blob(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
  if (rc != SQLITE_OK) throw DbError{rc};
  return *this;
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw DbError{sqlite3_extended_errcode(sqlite3_db_handle(stmt_))};
}

void Statement::run() {
  while (step()) {
  }
  reset();
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string_view Statement::text(int column) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
  return std::string_view(p != nullptr ? p : "",
                          static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

// ---- the database -------------------------------------------------------------

IndexDatabase::IndexDatabase(std::string base, std::string store)
    : base_(std::move(base)), store_(std::move(store)) {}

IndexDatabase::~IndexDatabase() { close(); }

Opened IndexDatabase::open() {
  lock_ = openPrivateFile(base_ + ".lock");
  if (lock_ < 0 || !lockShared()) return Opened::unavailable;
  const std::string path = base_ + ".db";
  const int fd = openPrivateFile(path);
  if (fd < 0) return Opened::unavailable;
  ::close(fd);
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) return Opened::unavailable;
  sqlite3_busy_timeout(db_, kBusyMilliseconds);
  try {
    Statement mode(db_, "PRAGMA journal_mode=WAL");
    if (!mode.step() || mode.text(0) != "wal") return Opened::unavailable;
    // A cache: losing the last writes to a power cut costs a rebuild, not a
    // wrong answer, and the build does not wait for the disk.
    exec(db_, "PRAGMA synchronous=OFF");
    exec(db_, "PRAGMA mmap_size=268435456");
    exec(db_, "BEGIN IMMEDIATE");
    inTransaction_ = true;
    return checkFormat() ? Opened::ready : Opened::rebuild;
  } catch (const DbError& e) {
    return isCorruption(e.code) ? Opened::rebuild : Opened::unavailable;
  }
}

void IndexDatabase::commit() {
  manifestRead_.reset();
  listingRead_.reset();
  digestRead_.reset();
  exec(db_, "COMMIT");
  inTransaction_ = false;
}

void IndexDatabase::close() {
  manifestRead_.reset();
  listingRead_.reset();
  digestRead_.reset();
  if (db_ != nullptr) {
    if (inTransaction_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  inTransaction_ = false;
  if (lock_ >= 0) ::close(lock_);
  lock_ = -1;
}

bool IndexDatabase::lockShared() {
  // A rebuild holds the lock exclusively for a moment only.
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (flock(lock_, LOCK_SH | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    usleep(10'000);
  }
  return false;
}

// Inside the transaction: a fresh file gets the schema; anything else must be
// an index of this format for this store.
bool IndexDatabase::checkFormat() {
  std::int64_t version = 0;
  {
    Statement v(db_, "PRAGMA user_version");
    if (v.step()) version = v.integer(0);
  }
  if (version == 0) {
    Statement tables(db_, "SELECT count(*) FROM sqlite_master");
    if (!tables.step() || tables.integer(0) != 0) return false;
    exec(db_, kSchema);
    Statement meta(db_, "INSERT INTO meta(name, value) VALUES('store', ?1)");
    meta.bind(1, store_).run();
    exec(db_, ("PRAGMA user_version=" + std::to_string(kFormat)).c_str());
    return true;
  }
  if (version != kFormat) return false;
  Statement meta(db_, "SELECT value FROM meta WHERE name = 'store'");
  return meta.step() && meta.text(0) == store_;
}

void IndexDatabase::checkZoneEnvironment() {
  const std::string environment = zoneEnvironment();
  {
    Statement get(db_, "SELECT value FROM meta WHERE name = 'zones'");
    if (get.step() && get.text(0) == environment) return;
  }
  exec(db_, "DELETE FROM digest");
  Statement put(db_, "INSERT OR REPLACE INTO meta(name, value) VALUES('zones', ?1)");
  put.bind(1, environment).run();
}

std::string_view IndexDatabase::manifest() {
  manifestRead_.emplace(db_, "SELECT data FROM manifest WHERE id = 1");
  return manifestRead_->step() ? manifestRead_->text(0) : std::string_view();
}

void IndexDatabase::saveManifest(std::string_view bytes) {
  Statement put(db_, "INSERT OR REPLACE INTO manifest(id, data) VALUES(1, ?1)");
  put.bindBlob(1, bytes);
  // The old manifest's bytes may be what is being written; they stay valid
  // until the statement that read them resets.
  put.run();
  manifestRead_.reset();
}

std::optional<std::string> IndexDatabase::listing(const std::string& path) {
  if (!listingRead_) listingRead_.emplace(db_, "SELECT data FROM listing WHERE path = ?1");
  listingRead_->bind(1, path);
  std::optional<std::string> data;
  if (listingRead_->step()) data.emplace(listingRead_->text(0));
  listingRead_->reset();
  return data;
}

void IndexDatabase::putListing(const std::string& path, std::string_view bytes) {
  Statement put(db_, "INSERT OR REPLACE INTO listing(path, data) VALUES(?1, ?2)");
  put.bind(1, path).bindBlob(2, bytes).run();
}

void IndexDatabase::pruneListings(const std::unordered_set<std::string>& seen) {
  {
    Statement count(db_, "SELECT count(*) FROM listing");
    if (!count.step() || static_cast<std::size_t>(count.integer(0)) <= seen.size()) return;
  }
  std::vector<std::string> gone;
  {
    Statement paths(db_, "SELECT path FROM listing");
    while (paths.step()) {
      std::string path(paths.text(0));
      if (seen.count(path) == 0) gone.push_back(std::move(path));
    }
  }
  Statement drop(db_, "DELETE FROM listing WHERE path = ?1");
  for (const std::string& path : gone) drop.bind(1, path).run();
}

std::optional<std::string> IndexDatabase::digest(std::uint64_t pathHash) {
  if (!digestRead_) digestRead_.emplace(db_, "SELECT data FROM digest WHERE id = ?1");
  digestRead_->bind(1, static_cast<std::int64_t>(pathHash));
  std::optional<std::string> data;
  if (digestRead_->step()) data.emplace(digestRead_->text(0));
  digestRead_->reset();
  return data;
}

void IndexDatabase::putDigest(std::uint64_t pathHash, std::string_view bytes) {
  Statement put(db_, "INSERT OR REPLACE INTO digest(id, data) VALUES(?1, ?2)");
  put.bind(1, static_cast<std::int64_t>(pathHash)).bindBlob(2, bytes).run();
}

void IndexDatabase::dropDigest(std::uint64_t pathHash) {
  Statement drop(db_, "DELETE FROM digest WHERE id = ?1");
  drop.bind(1, static_cast<std::int64_t>(pathHash)).run();
}

std::optional<std::string> IndexDatabase::record(const std::string& name) {
  Statement get(db_, "SELECT data FROM record WHERE name = ?1");
  get.bind(1, name);
  std::optional<std::string> data;
  if (get.step()) data.emplace(get.text(0));
  return data;
}

void IndexDatabase::putRecord(const std::string& name, std::string_view bytes) {
  Statement put(db_, "INSERT OR REPLACE INTO record(name, data) VALUES(?1, ?2)");
  put.bind(1, name).bindBlob(2, bytes).run();
}

bool discardIndex(const std::string& base) {
  const int lock = openPrivateFile(base + ".lock");
  if (lock < 0) return false;
  const bool alone = flock(lock, LOCK_EX | LOCK_NB) == 0;
  if (alone) {
    for (const char* suffix : {".db", ".db-wal", ".db-shm", ".db-journal"}) {
      unlink((base + suffix).c_str());
    }
  }
  ::close(lock);
  return alone;
}

// ---- the private cache directory ------------------------------------------------

std::optional<std::string> privateCacheDirectory(const std::string& path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  std::deque<std::string> rest = components(path);
  std::vector<std::string> resolved;
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || !privateTo(fd, true)) {
    if (fd >= 0) ::close(fd);
    return std::nullopt;
  }
  int links = 0;
  bool ok = true;
  while (ok && !rest.empty()) {
    const std::string part = std::move(rest.front());
    rest.pop_front();
    if (part == "..") {
      // Back up by opening the resolved path again, each step checked before.
      if (!resolved.empty()) resolved.pop_back();
      std::string up = "/";
      for (const std::string& r : resolved) up += r + "/";
      ::close(fd);
      fd = ::open(up.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ok = fd >= 0;
      continue;
    }
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = openat(fd, part.c_str(), flags);
    if (next < 0 && errno == ENOENT && mkdirat(fd, part.c_str(), 0700) == 0) {
      next = openat(fd, part.c_str(), flags);
    }
    // Linux answers O_NOFOLLOW|O_DIRECTORY on a symbolic link with ENOTDIR
    // (ELOOP elsewhere); what is not a link then fails to be read as one.
    if (next < 0 && (errno == ELOOP || errno == ENOTDIR)) {
      // A symbolic link in a directory nobody else can write: follow it,
      // checking where it leads as the rest.
      char target[PATH_MAX];
      const ssize_t n = readlinkat(fd, part.c_str(), target, sizeof target - 1);
      ok = n > 0 && ++links <= 40;
      if (!ok) break;
      std::deque<std::string> more = components(std::string_view(target, n));
      rest.insert(rest.begin(), more.begin(), more.end());
      if (target[0] == '/') {
        resolved.clear();
        ::close(fd);
        fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ok = fd >= 0;
      }
      continue;
    }
    ok = next >= 0 && privateTo(next, !rest.empty());
    ::close(fd);
    fd = next;
    resolved.push_back(part);
  }
  // The directory itself belongs to the user alone, however it was reached.
  ok = ok && privateTo(fd, false);
  if (fd >= 0) ::close(fd);
  if (!ok) return std::nullopt;
  std::string real;
  for (const std::string& r : resolved) real += "/" + r;
  return real.empty() ? "/" : real;
}

}  // namespace calendar
