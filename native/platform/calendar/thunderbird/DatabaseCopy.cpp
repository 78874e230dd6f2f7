/*
 * Makes private copies of a Thunderbird SQLite database and its WAL and opens them for reading.
 * make copies both files, then compares the database's key taken before the copy with the one
 * taken after, and retries with a growing pause while they differ. The copy directory belongs to
 * the DatabaseCopy, and its destructor closes the connection and removes the files. copyDirectory
 * clears copies left over an hour ago before handing out the directory.
 */
#include "calendar/thunderbird/DatabaseCopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>

#include "calendar/StoreDisk.h"
#include "calendar/index/IndexDatabase.h"
#include "calendar/thunderbird/ThunderbirdEvents.h"

namespace calendar::thunderbird {

namespace {

// Counts only copies that came out consistent.
std::atomic<std::uint64_t> copies{0};

// Copies all of `from` (opened read-only) into a new private file `to`;
// false when the bytes copied are not `size`.
bool copyFile(const std::string& from, const std::string& to, std::int64_t size) {
  // O_NONBLOCK keeps the open from hanging on a FIFO put in the file's place; the fstat check
  // below then refuses anything that is not a regular file.
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (in < 0) return false;
  // O_EXCL and O_NOFOLLOW make this fail when the name already exists or is a symbolic link, so
  // the copy is always a new file of ours.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    ::close(in);
    return false;
  }
  struct stat st {};
  bool ok = fstat(in, &st) == 0 && S_ISREG(st.st_mode);
  std::int64_t copied = 0;
  // One 64 KiB buffer per thread, reused across calls.
  static thread_local char buffer[1 << 16];
  while (ok) {
    const ssize_t n = read(in, buffer, sizeof buffer);
    // A read cut short by a signal is simply retried.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    // write may take fewer bytes than asked, so this loops until all n bytes of the chunk are out
    // or a write fails.
    for (ssize_t done = 0; ok && done < n;) {
      const ssize_t w = write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      done += w > 0 ? w : 0;
    }
    copied += n;
    // Stops as soon as the file has grown past the size seen before copying.
    ok = ok && copied <= size;
  }
  ::close(in);
  // The close of the output is checked because a write error can first show there; copied must
  // equal size exactly, so a file that shrank fails too.
  ok = ::close(out) == 0 && ok && copied == size;
  return ok;
}

// Removes every file name SQLite may have made beside the copy, then the directory; rmdir leaves
// the directory if anything else is still in it.
void removeCopy(const std::string& directory) {
  for (const char* name :
       {"/db.sqlite", "/db.sqlite-wal", "/db.sqlite-shm", "/db.sqlite-journal"}) {
    unlink((directory + name).c_str());
  }
  rmdir(directory.c_str());
}

}  // namespace

std::unique_ptr<DatabaseCopy> DatabaseCopy::make(const std::string& source,
                                                 const std::string& privateDirectory,
                                                 const CopyOptions& options) {
  std::unique_ptr<DatabaseCopy> copy(new DatabaseCopy());
  std::string pattern = privateDirectory + "/thunderbird-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return nullptr;
  // Every later return of nullptr destroys copy, and the destructor then removes this directory.
  copy->directory_ = pattern;  // from here on, the destructor cleans up
  const std::string path = pattern + "/db.sqlite";
  const std::string sourceWal = source + "-wal";
  bool consistent = false;
  for (int attempt = 0; attempt < options.attempts && !consistent; ++attempt) {
    // The pause grows with each retry: 20 ms before the second attempt, 40 ms before the third.
    if (attempt > 0) usleep(static_cast<useconds_t>(20'000 * attempt));
    // Files of the previous attempt go first, since copyFile refuses to open an existing name.
    unlink(path.c_str());
    unlink((path + "-wal").c_str());
    copy->at_ = nowNs();
    const FileStat db = statAt(AT_FDCWD, source.c_str());
    const FileStat wal = statAt(AT_FDCWD, sourceWal.c_str());
    // A missing, non-regular or empty database ends the attempts at once, without a retry.
    if (!db.found || !db.regular || db.key.size == 0) return nullptr;
    if (!copyFile(source, path, db.key.size)) continue;
    if (wal.found && wal.regular && wal.key.size > 0 &&
        !copyFile(sourceWal, path + "-wal", wal.key.size)) {
      continue;
    }
    if (options.afterCopy) options.afterCopy();
    // The key comes from the stats taken before copying and is compared with the source's key
    // after; when the database or its WAL changed in between, they differ and the copy is done
    // again.
    copy->key_ = databaseKey(db, wal);
    consistent = databaseKey(source) == copy->key_;
  }
  if (!consistent) return nullptr;
  ++copies;
  // The copy is ours: opened for writing so that SQLite can read its WAL
  // without a -shm file (the exclusive locking mode keeps the WAL index in
  // memory), and never checkpointed on close.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  // On failure the destructor still closes whatever handle SQLite gave back.
  if (sqlite3_open_v2(path.c_str(), &copy->db_, flags, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_db_config(copy->db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  if (sqlite3_exec(copy->db_, "PRAGMA locking_mode=EXCLUSIVE; PRAGMA query_only=1", nullptr,
                   nullptr, nullptr) != SQLITE_OK ||
      schemaVersion(copy->db_) != kSchemaVersion) {
    return nullptr;
  }
  return copy;
}

DatabaseCopy::~DatabaseCopy() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
  if (!directory_.empty()) removeCopy(directory_);
}

std::uint64_t copiesMade() { return copies.load(); }

std::optional<std::string> copyDirectory(const std::string& cacheDirectory) {
  auto directory = privateCacheDirectory(cacheDirectory);
  if (!directory) return directory;
  // One hour before now, in nanoseconds.
  const std::int64_t stale = nowNs() - 3600LL * 1'000'000'000;
  for (const std::string& name : sortedEntries(*directory)) {
    if (!name.starts_with("thunderbird-")) continue;
    const std::string path = *directory + "/" + name;
    struct stat st {};
    // lstat keeps a symbolic link with a matching name from being followed and its target removed.
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec < stale) removeCopy(path);
  }
  return directory;
}

}  // namespace calendar::thunderbird
