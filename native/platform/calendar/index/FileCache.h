// What a query may keep for the next one: directory listings, and for each
// version of a file the span of time its events can occupy and its digest.
// The pipeline (Pipeline.h) asks the cache first and reads the disk only for
// what the cache does not hold; NoCache holds nothing, which makes every
// query a full read of the store. The index (index/IndexCache.h) keeps it
// all in a database between runs.
//
// A cache only ever answers for a version of a file it has checked is still
// the current one; whatever it cannot vouch for, it does not answer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "calendar/StatBatch.h"
#include "calendar/StoreDisk.h"
#include "calendar/StoreLayout.h"
#include "calendar/ics/Digest.h"
#include "calendar/ics/FileSpan.h"

namespace calendar {

// What a cache holds of the current version of a file.
struct CachedFile {
  FileKey key;
  FileSpan span;
};

class FileCache {
 public:
  virtual ~FileCache() = default;

  // The sorted names in a directory of the store (see sortedEntries).
  virtual std::vector<std::string> listing(const std::string& path) = 0;

  // Called once per query, after the walk and before any call below: the
  // cache checks which of the layout's files it still knows (in bulk: that
  // check is most of what a query through the index costs). File `i` below
  // is layout.files[i].
  virtual void check(const StoreLayout& layout) = 0;

  // The span of file `i`, when the cache holds it for the file's current
  // version.
  virtual std::optional<CachedFile> lookup(std::size_t i) = 0;

  // The digest of file `i` for the version with `key`, when held.
  virtual std::optional<FileDigest> digest(std::size_t i, const FileKey& key) = 0;

  // Every file that is still part of the store gets one of the two keeps
  // per query: of what lookup() gave, or of what was read afresh (its key,
  // when the read began, and its span). A file that gets neither (it could
  // not be read) is forgotten.
  virtual void keepCached(std::size_t i) = 0;
  virtual void keep(std::size_t i, const FileKey& key, std::int64_t readAt,
                    const FileSpan& span) = 0;

  // Keeps the digest of the version of file `i` with `key`.
  virtual void keepDigest(std::size_t i, const FileKey& key, const FileDigest& digest) = 0;

  // A source whose calendars are no files (the collections of KDE's PIM
  // service) keeps what it read under names of its own: a record of its
  // own form, and digests, each of the version with `key` as for a file.
  // Both are kept until replaced or dropped; a cache that keeps nothing
  // holds none.
  virtual std::optional<std::string> record(const std::string&) { return std::nullopt; }
  virtual void keepRecord(const std::string&, std::string) {}
  virtual std::optional<FileDigest> namedDigest(const std::string&, const FileKey&) {
    return std::nullopt;
  }
  virtual void keepNamedDigest(const std::string&, const FileKey&, const FileDigest&) {}
  virtual void dropNamedDigest(const std::string&) {}

  // Called once, after the query: keeps what it changed for the next one.
  // The query's answer stands whatever happens here.
  virtual void finish() {}
};

// Keeps nothing: every query reads the store in full.
class NoCache final : public FileCache {
 public:
  std::vector<std::string> listing(const std::string& path) override { return sortedEntries(path); }
  void check(const StoreLayout&) override {}
  std::optional<CachedFile> lookup(std::size_t) override { return std::nullopt; }
  std::optional<FileDigest> digest(std::size_t, const FileKey&) override { return std::nullopt; }
  void keepCached(std::size_t) override {}
  void keep(std::size_t, const FileKey&, std::int64_t, const FileSpan&) override {}
  void keepDigest(std::size_t, const FileKey&, const FileDigest&) override {}
};

}  // namespace calendar
