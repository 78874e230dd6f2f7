// A persistent index of a calendar store, so that a window query costs what
// its answer costs rather than the whole store.
//
// The index is a cache of the store's one query pipeline (Pipeline.h), kept
// in SQLite, one database per store directory, under $XDG_CACHE_HOME/datewise/
// (else $HOME/.cache/datewise/). For every .ics file it keeps the file's
// change key (device, inode, size, modification and change time with
// nanoseconds) and the span of time its events can occupy, and once a query
// has needed it, the file's digest; for every directory of the store, its key
// and its sorted names. Every query checks every calendar entry, metadata
// file, directory and .ics file of the store, re-reads only what was added,
// changed or removed (in one transaction), and answers from the digests of
// the files whose span meets the window: the answer is always exactly the
// answer of a full read.
//
// It is only a cache. A missing, unreadable, corrupt or older-format index is
// rebuilt; when no index can be had (the cache directory cannot be written or
// is not private to the user, another process holds it too long), there is
// no cache and the store is read in full. Processes may query the same store
// at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "calendar/Env.h"
#include "calendar/index/FileCache.h"

namespace calendar {

struct IndexOptions {
  // Where the databases live; empty: no index.
  std::string cacheDirectory;
  // A file changed less than this long before it was indexed may change again
  // within the same tick of the file system's clock without its key changing;
  // it is read again on every query until it is older.
  double racySeconds = 3;
  // How many threads check the files for change; 0 means one per core.
  unsigned statThreads = 0;
  // Tests: called inside a refresh after each file's entry has been written.
  std::function<void()> afterWrite;
};

// $XDG_CACHE_HOME/datewise when XDG_CACHE_HOME is an absolute path, else
// $HOME/.cache/datewise; empty when neither can be had.
std::string defaultIndexDirectory(const Env& env);

// Whether DATEWISE_NO_INDEX is set to something other than "" or "0": the
// store is then read in full on every query, without touching the cache.
bool indexBypassed(const Env& env);

// `path` made absolute (links resolved where it exists): the index of a
// store is found by its absolute path. A relative `path` comes back as it
// is when the working directory cannot be named.
std::string absolutePath(const std::string& path);

// The index of the store at `storeDirectory` (an absolute path), in
// options.cacheDirectory, as the pipeline's cache for one query: created, or
// rebuilt when damaged or of another format, on the way. Nothing when no
// index can be had (no cache directory, or one that is not private to the
// user; another process holding it too long): the query then reads the
// store in full. Call finish() after the query.
std::unique_ptr<FileCache> openIndex(const std::string& storeDirectory,
                                     const IndexOptions& options);

}  // namespace calendar
