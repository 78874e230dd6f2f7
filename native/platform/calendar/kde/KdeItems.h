// The events of a collection of KDE's PIM service, read so that a lookup
// costs one listing of ids and revisions when nothing changed.
//
// The service has no query by time, and a moved occurrence is an item of
// its own beside its series' item: a series is read as one only from all
// the items of its UID together. So the unit of reading is a UID's group of
// items, which is read as a folder resource's files are (one calendar of
// their events), and the group's version is the set of its items' ids and
// revisions. The cache keeps, per collection, a record of the groups (each
// UID, its items and the span of time its events can occupy) and, as for a
// file, each group's digest under that version. A lookup asks for the
// contents of only the items it does not know at their revision, and of
// the other items of a group that changed; the digest of only a group that
// changed and meets the window.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/ics/Digest.h"
#include "calendar/ics/FileSpan.h"
#include "calendar/ics/ZoneCache.h"
#include "calendar/index/FileCache.h"
#include "calendar/kde/KdeCalendars.h"

namespace calendar::kde {

// What the cache records of a collection's groups.
struct Group {
  std::string uid;
  std::vector<KdeItem> items;  // in order of id
  FileSpan span;
  bool operator==(const Group& other) const {
    return uid == other.uid && items == other.items && span.lo == other.span.lo &&
           span.hi == other.span.hi;
  }
};

// The record's bytes: the groups and a checksum. decodeGroups gives what
// encodeGroups was given, and nothing for bytes it did not write.
std::string encodeGroups(const std::vector<Group>& groups);
std::optional<std::vector<Group>> decodeGroups(std::string_view bytes);

// The version of a group's items, as the cache keys a digest.
FileKey groupKey(const std::vector<KdeItem>& items);

// The digests of `collection`'s groups whose span meets the window (as
// `meets` says), in byte order of their UIDs, the order of a folder's files
// named by them; what was read kept in `cache` for the next lookup. Nothing
// when the service did not give the contents asked for.
std::optional<std::vector<FileDigest>> collectionDigests(
    KdeService& service, const KdeCollection& collection, FileCache& cache,
    const std::function<bool(const FileSpan&)>& meets, ZoneCache& zones);

}  // namespace calendar::kde
