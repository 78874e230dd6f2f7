// The bytes the index keeps its records as: a file's digest, the manifest's
// rows (each file's key and span), directory listings. The forms are private
// to one build of this program on one machine (the index's format number
// changes with them). Every record ends with a checksum and begins with the
// key of the version it was taken from, and decoding checks every length and
// value, so damaged or stale bytes give nothing rather than a wrong answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/StatBatch.h"
#include "calendar/ics/Digest.h"
#include "calendar/ics/FileSpan.h"

namespace calendar {

std::string encodeDigest(const FileDigest& digest);

// The digest `bytes` encode, when they are exactly what encodeDigest writes
// for some digest (so encodeDigest of the result gives `bytes` back).
std::optional<FileDigest> decodeDigest(std::string_view bytes);

// A 64-bit checksum: it guards what the index holds against damage SQLite
// itself would not notice, and names a store's database by its path.
std::uint64_t checksum(std::string_view bytes);

// A stored digest: the key of the version it was made from, the digest's
// bytes, and a checksum of both.
std::string encodeStoredDigest(const FileKey& key, const FileDigest& digest);
// The digest, when `data` is intact and was made from the version with `key`.
std::optional<FileDigest> decodeStoredDigest(std::string_view data, const FileKey& key);

// A directory's listing: its key, whether it was racy (see ManifestRow), the
// names, and a checksum of all that.
std::string encodeListing(const FileKey& key, bool racy, const std::vector<std::string>& names);
// The names, when `data` is intact, was taken under `key` and was not racy.
std::optional<std::vector<std::string>> decodeListing(std::string_view data, const FileKey& key);

// What the index holds for one file. Files are known by a hash of their path
// below calendars/: two paths with the same hash would still need the same
// device, inode, size and times to be taken for one another.
struct ManifestRow {
  std::uint64_t pathHash = 0;
  FileKey key;
  FileSpan span;
  // The version changed so shortly before it was read that a later change
  // could keep its key: it is read again on every query until it is older.
  bool racy = false;
};

// The manifest is its rows back to back and a checksum of them, read and
// written whole: a query reads it with one lookup instead of a row per file.
class Manifest {
 public:
  // The rows of `data` when it is intact; none otherwise (every file is then
  // read afresh). `data` must outlive the manifest: rows are read in place.
  static Manifest decode(std::string_view data);

  std::size_t size() const { return rows_.size() / kRowBytes; }
  ManifestRow row(std::size_t i) const;

  // The next row after the last one found is nearly always the one asked
  // for (the manifest is written in the order the store is walked); a map
  // is built only when it is not. The row and its place.
  std::optional<std::pair<ManifestRow, std::size_t>> find(std::uint64_t pathHash);

  // A new manifest of `kept` rows: places in this one, or, from size() on,
  // indexes into `fresh` plus size().
  std::string encode(const std::vector<std::uint32_t>& kept,
                     const std::vector<ManifestRow>& fresh) const;

 private:
  static constexpr std::size_t kRowBytes = 9 * 8;
  std::string_view rows_;
  std::vector<std::pair<std::uint64_t, std::size_t>> byHash_;  // sorted, built on demand
  std::size_t next_ = 0;
};

}  // namespace calendar
