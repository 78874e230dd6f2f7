#include "calendar/kde/KdeItems.h"

#include <gtest/gtest.h>

#include <map>

#include "calendar/index/RecordCodec.h"

namespace calendar::kde {
namespace {

std::string event(const std::string& uid, const std::string& body) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\n" + body + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// June 2025: the window is its first week.
const std::string kSeries =
    "DTSTART:20250602T090000Z\r\nDTEND:20250602T091500Z\r\nRRULE:FREQ=DAILY;COUNT=5\r\n"
    "SUMMARY:Standup\r\n";
const std::string kMoved =
    "RECURRENCE-ID:20250603T090000Z\r\nDTSTART:20250603T110000Z\r\nDTEND:20250603T111500Z\r\n"
    "SUMMARY:Standup (late)\r\n";
const std::string kLunch =
    "DTSTART:20250604T120000Z\r\nDTEND:20250604T130000Z\r\nSUMMARY:Lunch\r\n";
const std::string kLater =
    "DTSTART:20250901T120000Z\r\nDTEND:20250901T130000Z\r\nSUMMARY:Later\r\n";

// A service of one collection whose items a test changes, which records
// what it was asked for.
class FakeService final : public KdeService {
 public:
  void put(std::int64_t id, const std::string& uid, const std::string& body) {
    auto& [revision, payload] = items[id];
    payload = {{id, revision + 1}, uid, event(uid, body)};
    revision = payload.item.revision;
  }

  std::optional<std::vector<KdeCollection>> list() override {
    KdeCollection c;
    c.id = 7;
    c.resource = "akonadi_google_resource_0";
    for (const auto& [id, entry] : items) c.items.push_back(entry.second.item);
    return std::vector<KdeCollection>{c};
  }

  KdePayloads fetch(const std::vector<std::int64_t>& ids) override {
    fetched.insert(fetched.end(), ids.begin(), ids.end());
    KdePayloads out{{}, true};
    for (const std::int64_t id : ids) {
      if (out.payloads.size() == limit) {
        out.complete = false;
        break;
      }
      if (const auto it = items.find(id); it != items.end()) {
        out.payloads.push_back(it->second.second);
      }
    }
    return out;
  }

  std::map<std::int64_t, std::pair<std::int64_t, KdePayload>> items;
  std::vector<std::int64_t> fetched;
  // How many items a fetch gives before its time is up.
  std::size_t limit = SIZE_MAX;
};

// Keeps records and named digests in memory, as the index does between
// queries.
class MemoryCache final : public FileCache {
 public:
  std::vector<std::string> listing(const std::string&) override { return {}; }
  void check(const StoreLayout&) override {}
  std::optional<CachedFile> lookup(std::size_t) override { return std::nullopt; }
  std::optional<FileDigest> digest(std::size_t, const FileKey&) override { return std::nullopt; }
  void keepCached(std::size_t) override {}
  void keep(std::size_t, const FileKey&, std::int64_t, const FileSpan&) override {}
  void keepDigest(std::size_t, const FileKey&, const FileDigest&) override {}

  std::optional<std::string> record(const std::string& name) override {
    const auto it = records.find(name);
    return it != records.end() ? std::optional(it->second) : std::nullopt;
  }
  void keepRecord(const std::string& name, std::string data) override { records[name] = data; }
  std::optional<FileDigest> namedDigest(const std::string& name, const FileKey& key) override {
    const auto it = digests.find(name);
    if (it == digests.end() || !(it->second.first == key)) return std::nullopt;
    return decodeDigest(it->second.second);
  }
  void keepNamedDigest(const std::string& name, const FileKey& key,
                       const FileDigest& digest) override {
    digests[name] = {key, encodeDigest(digest)};
  }
  void dropNamedDigest(const std::string& name) override { digests.erase(name); }

  std::map<std::string, std::string> records;
  std::map<std::string, std::pair<FileKey, std::string>> digests;
};

class KdeItemsTest : public ::testing::Test {
 protected:
  // The collection's digests through the cache, checked against a read
  // without one; the ids the service was asked for.
  std::vector<std::int64_t> lookup(double start = 1748822400, double end = 1749427200) {
    const auto meets = [&](const FileSpan& span) { return span.meets(start, end); };
    service.fetched.clear();
    const KdeCollection c = service.list()->front();
    const auto digests = collectionDigests(service, c, cache, meets, zones);
    std::vector<std::int64_t> asked = service.fetched;
    NoCache none;
    const auto full = collectionDigests(service, c, none, meets, zones);
    EXPECT_TRUE(digests && full);
    if (!digests || !full) return asked;
    encoded.clear();
    for (const FileDigest& d : *digests) encoded.push_back(encodeDigest(d));
    std::vector<std::string> expected;
    for (const FileDigest& d : *full) expected.push_back(encodeDigest(d));
    EXPECT_EQ(encoded, expected) << "the cache answers as a full read";
    events.clear();
    for (const FileDigest& d : *digests) events.push_back(d.events.size());
    return asked;
  }

  FakeService service;
  MemoryCache cache;
  ZoneCache zones;
  std::vector<std::string> encoded;
  std::vector<std::size_t> events;  // per group, in UID order
};

TEST_F(KdeItemsTest, OnlyWhatChangedIsFetched) {
  service.put(1, "standup", kSeries);
  service.put(2, "standup", kMoved);
  service.put(3, "lunch", kLunch);
  service.put(4, "later", kLater);
  EXPECT_EQ(lookup(), (std::vector<std::int64_t>{1, 2, 3, 4}));
  // One group a UID, in UID order, outside the window none; the moved
  // occurrence with its series.
  EXPECT_EQ(events, (std::vector<std::size_t>{1, 2}));

  EXPECT_EQ(lookup(), std::vector<std::int64_t>{}) << "unchanged: only the listing";

  service.put(3, "lunch", "DTSTART:20250605T120000Z\r\nDTEND:20250605T130000Z\r\nSUMMARY:L2\r\n");
  EXPECT_EQ(lookup(), std::vector<std::int64_t>{3});

  // A moved occurrence added later: its series is read with it.
  service.put(5, "standup",
              "RECURRENCE-ID:20250604T090000Z\r\nDTSTART:20250604T100000Z\r\n"
              "DTEND:20250604T101500Z\r\nSUMMARY:Standup (ten)\r\n");
  EXPECT_EQ(lookup(), (std::vector<std::int64_t>{5, 1, 2}));
  EXPECT_EQ(events, (std::vector<std::size_t>{1, 3}));

  // A removed item takes its group's digest with it.
  service.items.erase(3);
  EXPECT_EQ(lookup(), std::vector<std::int64_t>{});
  EXPECT_EQ(events, (std::vector<std::size_t>{3}));
  EXPECT_EQ(cache.digests.count("kde/akonadi_google_resource_0/7/lunch"), 0u);

  // A group that was outside the window is read once a window meets it.
  EXPECT_EQ(lookup(1756684800, 1757289600), std::vector<std::int64_t>{4});
  EXPECT_EQ(events, (std::vector<std::size_t>{1}));
  EXPECT_EQ(lookup(1756684800, 1757289600), std::vector<std::int64_t>{});
}

TEST_F(KdeItemsTest, AnItemThatChangesItsUidLeavesItsGroup) {
  service.put(1, "standup", kSeries);
  service.put(2, "standup", kMoved);
  lookup();
  service.put(2, "other", kLunch);
  EXPECT_EQ(lookup(), (std::vector<std::int64_t>{2, 1}));
  EXPECT_EQ(events, (std::vector<std::size_t>{1, 1}));
}

TEST_F(KdeItemsTest, AServiceTooSlowForOneLookupIsReadOverSeveral) {
  service.put(1, "standup", kSeries);
  service.put(2, "lunch", kLunch);
  service.put(3, "later", kLater);
  service.put(4, "standup", kMoved);
  service.put(5, "coffee", "DTSTART:20250605T100000Z\r\nSUMMARY:Coffee\r\n");
  service.limit = 2;
  const KdeCollection c = service.list()->front();
  const auto meets = [](const FileSpan& span) { return span.meets(1748822400, 1749427200); };
  std::vector<std::vector<std::int64_t>> asked;
  std::optional<std::vector<FileDigest>> digests;
  while (!digests && asked.size() < 10) {
    service.fetched.clear();
    digests = collectionDigests(service, c, cache, meets, zones);
    asked.push_back(service.fetched);
  }
  // Each lookup asks for what did not come yet, then for the items of the
  // groups it must read whole (the series, whose moved occurrence came
  // later), and keeps what came.
  EXPECT_EQ(asked, (std::vector<std::vector<std::int64_t>>{{1, 2, 3, 4, 5}, {3, 4, 5}, {5, 1, 4}}));
  service.limit = SIZE_MAX;
  EXPECT_EQ(lookup(), std::vector<std::int64_t>{});
  EXPECT_EQ(events, (std::vector<std::size_t>{1, 1, 2}));
}

TEST_F(KdeItemsTest, DamagedRecordsAreNotTrusted) {
  const std::vector<Group> groups = {{"a", {{1, 2}, {5, 1}}, {10, 20}}, {"b\n", {{3, 9}}, {}}};
  const std::string bytes = encodeGroups(groups);
  EXPECT_EQ(decodeGroups(bytes), groups);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::string damaged = bytes;
    damaged[i] = static_cast<char>(damaged[i] ^ 0x20);
    EXPECT_FALSE(decodeGroups(damaged)) << "byte " << i;
    EXPECT_FALSE(decodeGroups(bytes.substr(0, i))) << "cut at " << i;
  }
  // A record it cannot read makes the lookup read everything afresh.
  service.put(1, "standup", kSeries);
  lookup();
  cache.records.begin()->second[3] ^= 1;
  EXPECT_EQ(lookup(), std::vector<std::int64_t>{1});
}

}  // namespace
}  // namespace calendar::kde
