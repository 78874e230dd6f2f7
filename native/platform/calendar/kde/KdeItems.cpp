#include "calendar/kde/KdeItems.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

#include "calendar/ics/ContentLines.h"
#include "calendar/index/RecordCodec.h"
#include "calendar/kde/KdeResources.h"

namespace calendar::kde {

namespace {

template <typename T>
void put(std::string& out, T value) {
  char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  out.append(bytes, sizeof value);
}

// Reads what put() wrote, each read checked against the end.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}

  template <typename T>
  bool get(T& value) {
    if (rest_.size() < sizeof value) return false;
    std::memcpy(&value, rest_.data(), sizeof value);
    rest_.remove_prefix(sizeof value);
    return true;
  }
  bool get(std::string& text, std::uint32_t size) {
    if (rest_.size() < size) return false;
    text.assign(rest_.substr(0, size));
    rest_.remove_prefix(size);
    return true;
  }
  bool atEnd() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// The record a collection's groups are kept under.
std::string recordName(const KdeCollection& c) {
  return "kde/" + c.resource + "/" + std::to_string(c.id);
}

std::string digestName(const KdeCollection& c, const std::string& uid) {
  return recordName(c) + "/" + uid;
}

// A group as this lookup reads it: its items, what the cache held of it,
// and, once read, its digest.
struct Reading {
  std::vector<KdeItem> items;
  const Group* kept = nullptr;  // the cache's group of this UID, if any
  FileSpan span;
  std::optional<FileDigest> digest;
  bool needsText = false;
};

using Known = std::unordered_map<std::int64_t, std::pair<std::int64_t, const Group*>>;

FileSpan unite(const FileSpan& a, const FileSpan& b) {
  return {std::min(a.lo, b.lo), std::max(a.hi, b.hi)};
}

// What a lookup that ran out of time keeps: for each UID, the items that
// came and those the cache knew of it that are still listed at their
// revisions. A group all of whose items came is read as any other, its
// digest kept when it meets the window. Any other group's span is the union
// of the cached group's and the new items' own, which is never narrower
// than its events' (a span may be wider); it has no digest yet. The next
// lookup asks only for the items that did not come, and for the others of
// their UIDs: each lookup gets further, even where the service cannot give
// a whole collection in the time of one.
void keepProgress(const KdeCollection& collection, const std::string& name,
                  const std::vector<Group>& kept, const Known& known,
                  const std::unordered_map<std::int64_t, KdePayload>& fetched, FileCache& cache,
                  const std::function<bool(const FileSpan&)>& meets, ZoneCache& zones) {
  struct Partial {
    Group group;
    std::vector<std::string> texts;  // of the items that came
  };
  std::map<std::string, Partial> now;
  for (const KdeItem& item : collection.items) {
    if (const auto it = fetched.find(item.id); it != fetched.end()) {
      Partial& p = now[it->second.uid];
      p.group.items.push_back(it->second.item);
      p.texts.push_back(repairText(it->second.ics));
      p.group.span = unite(p.group.span, fileSpan(scanIcs(folderCalendarText({p.texts.back()}))));
    } else if (const auto k = known.find(item.id);
               k != known.end() && k->second.first == item.revision) {
      Group& g = now[k->second.second->uid].group;
      g.items.push_back(item);
      g.span = unite(g.span, k->second.second->span);
    }
  }
  for (const Group& g : kept) {
    const auto it = now.find(g.uid);
    if (it == now.end() || !(it->second.group.items == g.items)) {
      cache.dropNamedDigest(digestName(collection, g.uid));
    }
  }
  std::vector<Group> groups;
  for (auto& [uid, p] : now) {
    p.group.uid = uid;
    if (p.texts.size() == p.group.items.size()) {
      const std::string text = folderCalendarText(p.texts);
      const RawFile raw = scanIcs(text);
      p.group.span = fileSpan(raw);
      if (meets(p.group.span)) {
        cache.keepNamedDigest(digestName(collection, uid), groupKey(p.group.items),
                              digestFile(text, raw, zones));
      }
      zones.limitSize();
    }
    groups.push_back(std::move(p.group));
  }
  cache.keepRecord(name, encodeGroups(groups));
}

}  // namespace

std::string encodeGroups(const std::vector<Group>& groups) {
  std::string out;
  put(out, static_cast<std::uint32_t>(groups.size()));
  for (const Group& g : groups) {
    put(out, static_cast<std::uint32_t>(g.uid.size()));
    out += g.uid;
    put(out, g.span.lo);
    put(out, g.span.hi);
    put(out, static_cast<std::uint32_t>(g.items.size()));
    for (const KdeItem& item : g.items) {
      put(out, item.id);
      put(out, item.revision);
    }
  }
  put(out, checksum(out));
  return out;
}

std::optional<std::vector<Group>> decodeGroups(std::string_view bytes) {
  constexpr std::size_t kSum = sizeof(std::uint64_t);
  if (bytes.size() < kSum) return std::nullopt;
  const std::string_view body = bytes.substr(0, bytes.size() - kSum);
  std::uint64_t sum = 0;
  std::memcpy(&sum, bytes.data() + body.size(), kSum);
  if (sum != checksum(body)) return std::nullopt;
  Reader in(body);
  std::uint32_t count = 0;
  // A group takes at least 24 bytes and an item 16: a count past what the
  // bytes can hold is refused before anything is made for it.
  if (!in.get(count) || count > body.size() / 24) return std::nullopt;
  std::vector<Group> groups(count);
  for (Group& g : groups) {
    std::uint32_t size = 0;
    std::uint32_t items = 0;
    if (!in.get(size) || !in.get(g.uid, size) || !in.get(g.span.lo) || !in.get(g.span.hi) ||
        !in.get(items) || items > body.size() / 16) {
      return std::nullopt;
    }
    g.items.resize(items);
    for (KdeItem& item : g.items) {
      if (!in.get(item.id) || !in.get(item.revision)) return std::nullopt;
    }
  }
  if (!in.atEnd()) return std::nullopt;
  return groups;
}

FileKey groupKey(const std::vector<KdeItem>& items) {
  std::string bytes;
  for (const KdeItem& item : items) {
    put(bytes, item.id);
    put(bytes, item.revision);
  }
  // Never racy: a revision names its content exactly, unlike a time.
  FileKey key;
  key.ino = checksum(bytes);
  key.size = static_cast<std::int64_t>(items.size());
  return key;
}

std::optional<std::vector<FileDigest>> collectionDigests(
    KdeService& service, const KdeCollection& collection, FileCache& cache,
    const std::function<bool(const FileSpan&)>& meets, ZoneCache& zones) {
  const std::string name = recordName(collection);
  const std::optional<std::string> record = cache.record(name);
  std::vector<Group> kept;
  if (record) kept = decodeGroups(*record).value_or(std::vector<Group>());

  // Each item the cache knows at its listed revision has the UID it had;
  // the others are asked for.
  Known known;
  for (const Group& g : kept) {
    for (const KdeItem& item : g.items) known[item.id] = {item.revision, &g};
  }
  std::vector<std::int64_t> unknown;
  for (const KdeItem& item : collection.items) {
    const auto it = known.find(item.id);
    if (it == known.end() || it->second.first != item.revision) unknown.push_back(item.id);
  }
  std::unordered_map<std::int64_t, KdePayload> fetched;
  const auto fetch = [&service, &fetched](const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return true;
    KdePayloads got = service.fetch(ids);
    for (KdePayload& p : got.payloads) fetched.insert_or_assign(p.item.id, std::move(p));
    return got.complete;
  };
  // A service that gives what it has too slowly to answer this lookup
  // still gives the next one less to ask for.
  const auto progress = [&] {
    keepProgress(collection, name, kept, known, fetched, cache, meets, zones);
    return std::nullopt;
  };
  if (!fetch(unknown)) return progress();

  // The groups as they are now. An item asked for that did not come is
  // gone since the listing; one that came is taken at the revision it came
  // with.
  std::map<std::string, Reading> groups;
  for (const KdeItem& item : collection.items) {
    if (const auto it = fetched.find(item.id); it != fetched.end()) {
      groups[it->second.uid].items.push_back(it->second.item);
    } else if (const auto k = known.find(item.id);
               k != known.end() && k->second.first == item.revision) {
      groups[k->second.second->uid].items.push_back(item);
    }
  }
  std::unordered_map<std::string_view, const Group*> keptByUid;
  for (const Group& g : kept) keptByUid.emplace(g.uid, &g);

  // A group the cache holds as it is needs its text only when it meets the
  // window and its digest is not kept; any other group needs it.
  std::vector<std::int64_t> more;
  for (auto& [uid, g] : groups) {
    if (const auto it = keptByUid.find(uid); it != keptByUid.end()) g.kept = it->second;
    if (g.kept != nullptr && g.kept->items == g.items) {
      g.span = g.kept->span;
      if (meets(g.span))
        g.digest = cache.namedDigest(digestName(collection, uid), groupKey(g.items));
      g.needsText = meets(g.span) && !g.digest;
    } else {
      g.needsText = true;
    }
    if (!g.needsText) continue;
    for (const KdeItem& item : g.items) {
      if (fetched.count(item.id) == 0) more.push_back(item.id);
    }
  }
  std::sort(more.begin(), more.end());
  if (!fetch(more)) return progress();

  std::vector<Group> now;
  now.reserve(groups.size());
  bool changed = !record || kept.size() != groups.size();
  for (auto& [uid, g] : groups) {
    if (g.needsText) {
      // The group read as a folder resource's files are: each item a file.
      std::vector<KdeItem> items;
      std::vector<std::string> texts;
      for (const KdeItem& item : g.items) {
        const auto it = fetched.find(item.id);
        if (it == fetched.end() || it->second.uid != uid) continue;  // gone or moved away since
        items.push_back(it->second.item);
        texts.push_back(repairText(it->second.ics));
      }
      g.items = std::move(items);
      const std::string text = folderCalendarText(texts);
      const RawFile raw = scanIcs(text);
      g.span = fileSpan(raw);
      if (meets(g.span)) {
        g.digest = digestFile(text, raw, zones);
        cache.keepNamedDigest(digestName(collection, uid), groupKey(g.items), *g.digest);
      } else if (g.kept != nullptr) {
        cache.dropNamedDigest(digestName(collection, uid));
      }
      zones.limitSize();
    }
    if (g.items.empty()) {
      // Every item of the group went since the listing.
      if (g.kept != nullptr) cache.dropNamedDigest(digestName(collection, uid));
      changed = true;
      continue;
    }
    Group group{uid, g.items, g.span};
    changed = changed || g.kept == nullptr || !(*g.kept == group);
    now.push_back(std::move(group));
  }
  // The digests of groups that are gone go with them.
  for (const Group& g : kept) {
    if (groups.count(g.uid) == 0) {
      cache.dropNamedDigest(digestName(collection, g.uid));
      changed = true;
    }
  }
  if (changed) cache.keepRecord(name, encodeGroups(now));

  std::vector<FileDigest> out;
  for (auto& [uid, g] : groups) {
    if (g.digest && !g.items.empty()) out.push_back(std::move(*g.digest));
  }
  return out;
}

}  // namespace calendar::kde
