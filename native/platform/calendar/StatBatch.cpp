/*
 * Turns statx results into FileStat values, one per request, splitting big batches into contiguous
 * slices that helper threads work on while the caller does the first. Each thread writes only its
 * own indices of a result vector sized up front, so nothing is locked. A database's key and its
 * -wal's key are folded into one FileKey.
 */
#include "calendar/StatBatch.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <thread>

namespace calendar {

namespace {

std::int64_t nanoseconds(const statx_timestamp& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

FileStat fromStatx(const struct statx& sx) {
  FileStat r;
  r.found = true;
  r.regular = S_ISREG(sx.stx_mode);
  // Major and minor are packed into one number so that two devices differing in either part get
  // different keys.
  r.key.dev = (static_cast<std::uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
  r.key.ino = sx.stx_ino;
  r.key.size = static_cast<std::int64_t>(sx.stx_size);
  r.key.mtimeNs = nanoseconds(sx.stx_mtime);
  r.key.ctimeNs = nanoseconds(sx.stx_ctime);
  return r;
}

constexpr unsigned kMask =
    STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME;

void statRange(const std::vector<StatRequest>& paths, std::size_t from, std::size_t to,
               std::vector<FileStat>& out) {
  // Writes only indices [from, to) of `out`, which must already hold paths.size() entries.
  for (std::size_t i = from; i < to; ++i) out[i] = statAt(paths[i].directory, paths[i].name);
}

}  // namespace

std::vector<FileStat> statAll(const std::vector<StatRequest>& paths, unsigned threads) {
  std::vector<FileStat> out(paths.size());
  // Below a few thousand files a thread costs more than it saves.
  constexpr std::size_t kPerThread = 2048;
  // For example, 10000 paths with 4 threads give useful = 4, parts = 4 and slice = 2500, so
  // helpers take 2500, 5000 and 7500. An empty batch gives slice 0 and no helpers.
  const std::size_t useful = std::max<std::size_t>(1, paths.size() / kPerThread);
  const std::size_t parts = std::min<std::size_t>(std::max(threads, 1u), useful);
  const std::size_t slice = (paths.size() + parts - 1) / parts;
  std::vector<std::thread> helpers;
  std::size_t from = slice;  // the calling thread takes the first slice
  try {
    helpers.reserve(parts - 1);
    for (; from < paths.size(); from += slice) {
      const std::size_t to = std::min(paths.size(), from + slice);
      helpers.emplace_back([&paths, &out, from, to] { statRange(paths, from, to, out); });
    }
  } catch (const std::exception&) {
    // No thread to be had: the rest is done here.
  }
  statRange(paths, 0, std::min(paths.size(), slice), out);
  for (std::thread& t : helpers) t.join();
  // If a thread could not be started, `from` is still the start of the first slice no helper took,
  // so the caller does that slice and all after it.
  if (from < paths.size()) statRange(paths, from, paths.size(), out);
  return out;
}

unsigned defaultStatThreads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

FileStat statAt(int directory, const char* name) {
  struct statx sx {};
  // A failed statx yields found = false and a zero key.
  if (statx(directory, name, 0, kMask, &sx) != 0) return {};
  return fromStatx(sx);
}

FileStat statOpen(int fd) {
  struct statx sx {};
  if (statx(fd, "", AT_EMPTY_PATH, kMask, &sx) != 0) return {};
  return fromStatx(sx);
}

namespace {

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h * 0xff51afd7ed558ccdULL;
}

}  // namespace

FileKey databaseKey(const FileStat& db, const FileStat& wal) {
  FileKey key = db.key;
  // Hashing 0 or 1 first keeps an absent -wal apart from one whose fields are all zero.
  std::uint64_t h = mix(0, wal.found ? 1 : 0);
  for (const std::int64_t v :
       {static_cast<std::int64_t>(wal.key.dev), static_cast<std::int64_t>(wal.key.ino),
        wal.key.size, wal.key.mtimeNs, wal.key.ctimeNs}) {
    h = mix(h, static_cast<std::uint64_t>(v));
  }
  // Every -wal field moves ino through the hash, so any change to the -wal changes the folded key.
  key.ino ^= h;
  key.size += wal.key.size;
  key.mtimeNs = std::max(db.key.mtimeNs, wal.key.mtimeNs);
  key.ctimeNs = std::max(db.key.ctimeNs, wal.key.ctimeNs);
  return key;
}

FileKey databaseKey(const std::string& path) {
  return databaseKey(statAt(AT_FDCWD, path.c_str()), statAt(AT_FDCWD, (path + "-wal").c_str()));
}

}  // namespace calendar
