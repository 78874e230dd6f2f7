#include "calendar/store/Pipeline.h"

#include <fcntl.h>

#include <unordered_map>

#include "calendar/StoreText.h"
#include "calendar/desktop/DesktopCalendars.h"
#include "calendar/ics/WindowAnswer.h"
#include "calendar/index/IndexCache.h"
#include "calendar/kde/KdeCalendars.h"
#include "calendar/kde/KdeItems.h"
#include "calendar/kde/KdeResources.h"
#include "calendar/store/StoreWalk.h"
#include "calendar/thunderbird/CalendarReader.h"

namespace calendar {

namespace {

class Query {
 public:
  Query(const Env& env, const std::string& storeDirectory, Window window, FileCache& cache,
        ZoneCache& zones)
      : env_(env),
        store_(storeDirectory),
        window_(window),
        cache_(cache),
        zones_(zones),
        thunderbird_(defaultIndexDirectory(env)) {}

  std::vector<Event> run() {
    const auto meText = env_.readFile(store_ + "/me");
    me_ = meText ? parseMe(repairUtf8(*meText)) : AddressSet();
    const StoreLayout layout =
        walkStore(env_, store_, [this](const std::string& path) { return cache_.listing(path); });
    cache_.check(layout);
    for (std::size_t i = 0; i <= layout.files.size(); ++i) {
      try {
        if (i == layout.desktopAt) desktop();
        if (i == layout.kdeAt) kde(layout);
        if (i < layout.files.size()) file(layout, i);
      } catch (...) {
        // A file that cannot be read is passed over, and memory running out
        // on one file leaves the others' answers standing.
      }
      zones_.limitSize();
    }
    return std::move(events_);
  }

 private:
  void file(const StoreLayout& layout, std::size_t i) {
    const std::optional<CachedFile> cached = cache_.lookup(i);
    if (cached) {
      if (!meets(cached->span)) return cache_.keepCached(i);
      if (const auto digest = cache_.digest(i, cached->key)) {
        answer(layout, i, *digest);
        return cache_.keepCached(i);
      }
    }
    const StoreFile& f = layout.files[i];
    // A Thunderbird calendar's text comes from its database, read from a
    // private copy; from there on it is a file's.
    auto read = f.calendarId.empty()
                    ? readCalendarFile(AT_FDCWD, layout.path(f))
                    : thunderbird_.read(layout.path(f), f.calendarId, f.part, zones_);
    if (!read) return;  // unreadable now: forgotten
    const std::string text = repairText(std::move(read->bytes));
    // The span of a version the cache knew need not be worked out again,
    // nor the file scanned when that span misses the window.
    std::optional<RawFile> raw;
    FileSpan span;
    if (cached && cached->key == read->key) {
      span = cached->span;
    } else {
      raw = scanIcs(text);
      span = fileSpan(*raw);
    }
    cache_.keep(i, read->key, read->at, span);
    if (!meets(span)) return;
    if (!raw) raw = scanIcs(text);
    const FileDigest digest = digestFile(text, *raw, zones_);
    raw.reset();  // the scan of a large file is not kept while it is answered
    answer(layout, i, digest);
    cache_.keepDigest(i, read->key, digest);
  }

  // The desktop service's calendars, asked for the window: each calendar's
  // text goes through the same steps as a file's, with nothing kept. The
  // user's addresses are the store's and the calendar's account's.
  void desktop() {
    auto calendars = readDesktopCalendars(env_, window_.start, window_.end);
    if (!calendars) return;
    for (DesktopCalendar& c : *calendars) {
      try {
        const std::string text = repairText(std::move(c.ics));
        const auto digest = digestIfMeets(text);
        if (!digest) continue;
        std::string addresses;
        for (const std::string& a : c.userAddresses) addresses.append(a).push_back('\n');
        AddressSet me = parseMe(addresses);
        me.insert(me_.begin(), me_.end());
        FileContext context;
        context.itemPath = "desktop/" + c.uid;
        context.calendar = c.calendar;
        context.me = &me;
        appendDigestEvents(*digest, context, window_.start, window_.end, zones_, events_);
      } catch (...) {
        // As for a file: the other calendars' answers stand.
      }
      zones_.limitSize();
    }
  }

  // KDE's folder resources, then the calendars of its PIM service's cache:
  // each calendar's text through the same steps as a file's. Of the
  // service's, the cache keeps what it read of each UID's items, keyed by
  // their revisions (kde/KdeItems.h).
  void kde(const StoreLayout& layout) {
    AddressSet me = parseMe(layout.kdeAddresses);
    me.insert(me_.begin(), me_.end());
    for (const StoreLayout::KdeFolder& f : layout.kdeFolders) {
      calendarText([this, &f] { return kde::folderCalendarText(folderTexts(f.path)); }, f.itemPath,
                   f.calendar, me);
    }
    const auto service = openKdeService(env_, layout.kdeFileResources);
    if (!service) return;
    const auto collections = service->list();
    if (!collections) return;
    const auto meets = [this](const FileSpan& span) { return this->meets(span); };
    for (const KdeCollection& c : *collections) {
      try {
        const auto digests = kde::collectionDigests(*service, c, cache_, meets, zones_);
        if (!digests) continue;  // the service did not answer in time
        FileContext context;
        context.itemPath = "kde/" + c.resource + "/" + std::to_string(c.id);
        context.calendar = c.calendar;
        context.me = &me;
        for (const FileDigest& digest : *digests) {
          appendDigestEvents(digest, context, window_.start, window_.end, zones_, events_);
        }
      } catch (...) {
        // As for a file: the other calendars' answers stand.
      }
      zones_.limitSize();
    }
  }

  // The texts of the files of a folder resource (one event a file, named by
  // its UID; hidden names are the resource's temporary files).
  std::vector<std::string> folderTexts(const std::string& path) const {
    std::vector<std::string> texts;
    for (const std::string& name : env_.sortedEntries(path)) {
      if (name.starts_with('.')) continue;
      if (auto bytes = env_.readFile(path + "/" + name)) {
        texts.push_back(repairText(std::move(*bytes)));
      }
    }
    return texts;
  }

  template <typename Text>
  void calendarText(const Text& bytes, const std::string& itemPath, const Calendar& calendar,
                    const AddressSet& me) {
    try {
      const std::string text = repairText(bytes());
      if (const auto digest = digestIfMeets(text)) {
        FileContext context;
        context.itemPath = itemPath;
        context.calendar = calendar;
        context.me = &me;
        appendDigestEvents(*digest, context, window_.start, window_.end, zones_, events_);
      }
    } catch (...) {
      // As for a file: the other calendars' answers stand.
    }
    zones_.limitSize();
  }

  bool meets(const FileSpan& span) const { return span.meets(window_.start, window_.end); }

  // The digest of a text whose span meets the window, or nothing; its scan
  // is gone before the text is answered.
  std::optional<FileDigest> digestIfMeets(const std::string& text) {
    const RawFile raw = scanIcs(text);
    if (!meets(fileSpan(raw))) return std::nullopt;
    return digestFile(text, raw, zones_);
  }

  void answer(const StoreLayout& layout, std::size_t i, const FileDigest& digest) {
    const StoreFile& f = layout.files[i];
    FileContext context;
    // File names need not be UTF-8; what the store returns always is.
    context.itemPath = repairUtf8(layout.itemPath(f));
    context.calendar = layout.calendars[f.calendar];
    context.me = &me_;
    if (const std::string& own = layout.ownAddresses[f.calendar]; !own.empty()) {
      auto [it, fresh] = ownMe_.try_emplace(f.calendar);
      if (fresh) {
        it->second = parseMe(own);
        it->second.insert(me_.begin(), me_.end());
      }
      context.me = &it->second;
    }
    if (f.namesCalendar && digest.calendarName) context.calendar.title = *digest.calendarName;
    appendDigestEvents(digest, context, window_.start, window_.end, zones_, events_);
  }

  const Env& env_;
  const std::string& store_;
  const Window window_;
  FileCache& cache_;
  ZoneCache& zones_;
  AddressSet me_;
  std::unordered_map<std::uint32_t, AddressSet> ownMe_;  // by calendar
  thunderbird::CalendarReader thunderbird_;
  std::vector<Event> events_;
};

}  // namespace

std::vector<Event> queryStore(const Env& env, const std::string& storeDirectory, Window window,
                              FileCache& cache, ZoneCache& zones) {
  try {
    return Query(env, storeDirectory, window, cache, zones).run();
  } catch (...) {
    // Out of memory before any file was read: nothing to answer with.
    return {};
  }
}

}  // namespace calendar
