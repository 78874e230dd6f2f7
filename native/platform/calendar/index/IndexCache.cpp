#include "calendar/index/IndexCache.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <unordered_set>

#include "calendar/index/IndexDatabase.h"
#include "calendar/index/RecordCodec.h"

namespace calendar {

namespace {

// The keys of the layout's files, each looked up relative to its folder.
// Folders are opened a batch at a time, so that a store of more folders than
// the process may have descriptors is checked whole.
std::vector<FileStat> statLayout(const StoreLayout& layout, unsigned threads) {
  constexpr std::size_t kOpenFolders = 64;
  std::vector<FileStat> out;
  out.reserve(layout.files.size());
  std::vector<StatRequest> requests;
  std::vector<std::string> fullPaths;                // where a folder could not be opened
  std::vector<int> open(layout.folders.size(), -2);  // -2: not opened yet
  std::vector<std::uint32_t> opened;
  const auto flush = [&] {
    std::vector<FileStat> stats = statAll(requests, threads);
    out.insert(out.end(), stats.begin(), stats.end());
    for (const std::uint32_t f : opened) {
      if (open[f] >= 0) close(open[f]);
      open[f] = -2;
    }
    requests.clear();
    fullPaths.clear();
    opened.clear();
  };
  fullPaths.reserve(layout.files.size());
  for (const StoreFile& f : layout.files) {
    if (open[f.folder] == -2) {
      if (opened.size() == kOpenFolders) flush();
      open[f.folder] =
          ::open(layout.folders[f.folder].path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      opened.push_back(f.folder);
    }
    if (open[f.folder] >= 0) {
      requests.push_back({open[f.folder], f.name.c_str()});
    } else {
      fullPaths.push_back(layout.path(f));
      requests.push_back({AT_FDCWD, fullPaths.back().c_str()});
    }
  }
  flush();
  return out;
}

// The pipeline's cache over the database of one store, for one query. A
// failed database call (DbError) ends the use of the database for the rest
// of the query: the cache then holds nothing and keeps nothing, so the
// pipeline reads what it needs from the disk, and the transaction is rolled
// back. The answer stays right, as everything the cache gave was checked.
class IndexCache final : public FileCache {
 public:
  IndexCache(std::unique_ptr<IndexDatabase> db, std::string base, const IndexOptions& options)
      : owned_(std::move(db)), db_(*owned_), base_(std::move(base)), options_(options) {}

  // Reads what the query starts from. False when the database fails (see
  // failure()).
  bool begin() {
    return guard([&] {
      db_.checkZoneEnvironment();
      manifest_ = Manifest::decode(db_.manifest());
    });
  }

  // The code of the failure that stopped the use of the database, if any.
  std::optional<int> failure() const { return failure_; }

  // Writes what this query changed and commits. The answer is right even
  // when the database fails on the way; a damaged one is removed for the
  // next run.
  void finish() override {
    try {
      if (!commit() && isCorruption(*failure_)) {
        db_.close();
        discardIndex(base_);
      }
    } catch (...) {
      // Memory ran out while writing: nothing of this query is kept (closing
      // the database rolls its transaction back), and the answer stands.
      db_.close();
    }
  }

 private:
  bool commit() {
    guard([&] {
      if (dirty_ || kept_.size() != manifest_.size()) saveManifest();
      for (const auto& [path, data] : listingsChanged_) db_.putListing(path, data);
      db_.pruneListings(listingsSeen_);
      for (const auto& [name, data] : recordsChanged_) db_.putRecord(name, data);
      for (const std::uint64_t hash : digestsDropped_) db_.dropDigest(hash);
      for (const auto& [hash, data] : digestsChanged_) db_.putDigest(hash, data);
      db_.commit();
    });
    return !failure_;
  }

  // The names in a directory, from the index while the directory has the key
  // they were listed under: adding, removing or renaming an entry moves the
  // directory's modification and change times, so an unchanged key means an
  // unchanged listing. Reading a large directory costs more than checking all
  // of its files.
  std::vector<std::string> listing(const std::string& path) override {
    const std::int64_t at = nowNs();
    const FileStat st = statAt(AT_FDCWD, path.c_str());
    if (failure_ || !st.found || st.regular) return sortedEntries(path);
    std::optional<std::vector<std::string>> kept;
    guard([&] {
      listingsSeen_.insert(path);
      if (const auto data = db_.listing(path)) kept = decodeListing(*data, st.key);
    });
    if (kept) return std::move(*kept);
    std::vector<std::string> names = sortedEntries(path);
    listingsChanged_.emplace_back(path, encodeListing(st.key, racy(st.key, at), names));
    return names;
  }

  void check(const StoreLayout& layout) override {
    const unsigned threads =
        options_.statThreads != 0 ? options_.statThreads : defaultStatThreads();
    stats_ = statLayout(layout, threads);
    // A Thunderbird database's version is that of the file and its WAL.
    std::map<std::string, FileKey> databases;
    for (std::size_t i = 0; i < layout.files.size(); ++i) {
      const StoreFile& f = layout.files[i];
      if (f.calendarId.empty() || !stats_[i].found) continue;
      const std::string path = layout.path(f);
      auto [it, fresh] = databases.try_emplace(path);
      if (fresh) it->second = databaseKey(path);
      stats_[i].key = it->second;
    }
    files_.resize(layout.files.size());
    std::string itemPath;
    for (std::size_t i = 0; i < layout.files.size(); ++i) {
      File& file = files_[i];
      layout.itemPathInto(layout.files[i], itemPath);
      file.hash = checksum(itemPath);
      if (const auto found = manifest_.find(file.hash)) {
        file.row = found->first;
        file.place = found->second;
      }
    }
  }

  std::optional<CachedFile> lookup(std::size_t i) override {
    const File& file = files_[i];
    const FileStat& st = stats_[i];
    if (failure_ || !file.row || file.row->racy || !st.found || !st.regular ||
        !(file.row->key == st.key)) {
      return std::nullopt;
    }
    return CachedFile{file.row->key, file.row->span};
  }

  std::optional<FileDigest> digest(std::size_t i, const FileKey& key) override {
    std::optional<FileDigest> digest;
    guard([&] {
      if (const auto data = db_.digest(files_[i].hash)) digest = decodeStoredDigest(*data, key);
    });
    return digest;
  }

  void keepCached(std::size_t i) override {
    kept_.push_back(static_cast<std::uint32_t>(*files_[i].place));
  }

  void keep(std::size_t i, const FileKey& key, std::int64_t readAt, const FileSpan& span) override {
    const File& file = files_[i];
    if (file.row && file.row->key == key && !file.row->racy && !racy(key, readAt)) {
      return keepCached(i);
    }
    // The digest of another version is of no more use.
    if (file.row && !(file.row->key == key)) digestsDropped_.push_back(file.hash);
    kept_.push_back(static_cast<std::uint32_t>(manifest_.size() + fresh_.size()));
    fresh_.push_back(ManifestRow{file.hash, key, span, racy(key, readAt)});
    dirty_ = true;
    if (options_.afterWrite) options_.afterWrite();
  }

  void keepDigest(std::size_t i, const FileKey& key, const FileDigest& digest) override {
    if (!failure_) digestsChanged_.emplace_back(files_[i].hash, encodeStoredDigest(key, digest));
  }

  std::optional<std::string> record(const std::string& name) override {
    std::optional<std::string> data;
    guard([&] { data = db_.record(name); });
    return data;
  }

  void keepRecord(const std::string& name, std::string data) override {
    if (!failure_) recordsChanged_.emplace_back(name, std::move(data));
  }

  std::optional<FileDigest> namedDigest(const std::string& name, const FileKey& key) override {
    std::optional<FileDigest> digest;
    guard([&] {
      if (const auto data = db_.digest(nameHash(name))) digest = decodeStoredDigest(*data, key);
    });
    return digest;
  }

  void keepNamedDigest(const std::string& name, const FileKey& key,
                       const FileDigest& digest) override {
    if (!failure_) digestsChanged_.emplace_back(nameHash(name), encodeStoredDigest(key, digest));
  }

  void dropNamedDigest(const std::string& name) override {
    if (!failure_) digestsDropped_.push_back(nameHash(name));
  }

  // Named digests share the table of files' digests: a name's hash is taken
  // with a NUL before it, which no path below calendars/ holds.
  static std::uint64_t nameHash(const std::string& name) {
    return checksum(std::string(1, '\0') + name);
  }

  struct File {
    std::uint64_t hash = 0;
    std::optional<ManifestRow> row;
    std::optional<std::size_t> place;
  };

  // Runs `body` unless the database failed already; false when it fails.
  template <typename F>
  bool guard(F body) {
    if (failure_) return false;
    try {
      body();
      return true;
    } catch (const DbError& e) {
      failure_ = e.code;
      return false;
    }
  }

  // Whether a version with `key`, read at `at`, changed so shortly before
  // that a later change could keep its key.
  bool racy(const FileKey& key, std::int64_t at) const {
    const std::int64_t newest = std::max(key.mtimeNs, key.ctimeNs);
    return newest >= at - static_cast<std::int64_t>(options_.racySeconds * 1e9);
  }

  void saveManifest() {
    // The digests of files no longer in the store go with their entries.
    std::vector<bool> stays(manifest_.size(), false);
    for (const std::uint32_t place : kept_) {
      if (place < manifest_.size()) stays[place] = true;
    }
    for (std::size_t i = 0; i < manifest_.size(); ++i) {
      if (!stays[i]) digestsDropped_.push_back(manifest_.row(i).pathHash);
    }
    const std::string rows = manifest_.encode(kept_, fresh_);
    manifest_ = Manifest();
    db_.saveManifest(rows);
    if (options_.afterWrite) options_.afterWrite();
  }

  const std::unique_ptr<IndexDatabase> owned_;
  IndexDatabase& db_;
  const std::string base_;
  const IndexOptions options_;
  std::optional<int> failure_;
  Manifest manifest_;
  std::vector<FileStat> stats_;
  std::vector<File> files_;
  std::vector<std::uint32_t> kept_;  // the new manifest, as Manifest::encode takes it
  std::vector<ManifestRow> fresh_;
  bool dirty_ = false;
  std::unordered_set<std::string> listingsSeen_;
  std::vector<std::pair<std::string, std::string>> listingsChanged_;
  std::vector<std::pair<std::uint64_t, std::string>> digestsChanged_;
  std::vector<std::pair<std::string, std::string>> recordsChanged_;
  std::vector<std::uint64_t> digestsDropped_;
};

std::string hex(std::uint64_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, n >>= 4) out[static_cast<std::size_t>(i)] = digits[n & 15];
  return out;
}

}  // namespace

std::string defaultIndexDirectory(const Env& env) {
  if (std::string cache = env.variable("XDG_CACHE_HOME").value_or("");
      !cache.empty() && cache[0] == '/') {
    return cache + "/datewise";
  }
  if (std::string home = env.variable("HOME").value_or(""); !home.empty()) {
    return home + "/.cache/datewise";
  }
  return "";
}

bool indexBypassed(const Env& env) {
  const std::string value = env.variable("DATEWISE_NO_INDEX").value_or("");
  return !value.empty() && value != "0";
}

std::string absolutePath(const std::string& path) {
  if (char* real = realpath(path.c_str(), nullptr)) {
    std::string r = real;
    std::free(real);
    return r;
  }
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

std::unique_ptr<FileCache> openIndex(const std::string& storeDirectory,
                                     const IndexOptions& options) {
  try {
    const auto directory = privateCacheDirectory(options.cacheDirectory);
    if (!directory) return nullptr;
    const std::string base = *directory + "/store-" + hex(checksum(storeDirectory));
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto db = std::make_unique<IndexDatabase>(base, storeDirectory);
      const Opened opened = db->open();
      if (opened == Opened::unavailable) return nullptr;
      if (opened == Opened::ready) {
        auto cache = std::make_unique<IndexCache>(std::move(db), base, options);
        if (cache->begin()) return cache;
        if (!isCorruption(*cache->failure())) return nullptr;
      } else {
        db->close();
      }
      // A damaged database, closed with its cache: rebuilt from nothing.
      if (!discardIndex(base)) return nullptr;
    }
  } catch (...) {
  }
  return nullptr;
}

}  // namespace calendar
