#include "calendar/IcsCalendarStore.h"

#include <fcntl.h>
#include <libical/ical.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include "calendar/StoreDisk.h"
#include "calendar/StoreText.h"
#include "calendar/index/IndexCache.h"
#include "calendar/store/AccessRequest.h"
#include "calendar/store/Pipeline.h"

namespace calendar {

namespace {

void initLibraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Errors in a file must never abort the process.
    icalerror_set_errors_are_fatal(0);
    tzset();
  });
}

// The iCalendar library writes some parse warnings straight to the standard
// error stream, and the store never prints: during a query, file descriptor 2
// points at /dev/null. The store is used by one thread at a time.
class QuietStderr {
 public:
  QuietStderr() : saved_(fcntl(2, F_DUPFD_CLOEXEC, 3)) {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) dup2(null, 2);
    if (null >= 0) close(null);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;
  ~QuietStderr() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
  }

 private:
  const int saved_;
};

class IcsCalendarStore final : public CalendarStore {
 public:
  IcsCalendarStore(const Env& env, std::string directory, std::string usageText)
      : env_(env), directory_(std::move(directory)), usageText_(std::move(usageText)) {
    initLibraries();
  }

  std::int64_t authorizationStatus() override {
    try {
      const std::string path = directory_ + "/access";
      if (!env_.exists(path)) return notDetermined;
      const auto text = env_.readFile(path);
      return text ? parseAccess(*text) : -1;
    } catch (...) {
      return -1;
    }
  }

  void requestFullAccessToEvents(
      std::function<void(bool granted, std::optional<std::string> error)> completion) override {
    auto job = [&env = env_, directory = directory_, usageText = usageText_,
                completion = std::move(completion)] {
      bool granted = false;
      std::optional<std::string> error;
      try {
        const Answer answer = askPerson(env, directory, usageText);
        if (!recordAnswer(directory, answer)) error = "the answer could not be recorded";
        if (answer == Answer::none) error = "nobody could be asked";
        granted = answer == Answer::yes && !error;
      } catch (...) {
        error = "the request failed";
      }
      try {
        if (completion) completion(granted, std::move(error));
      } catch (...) {
      }
    };
    try {
      std::thread(job).detach();
    } catch (...) {
      // No thread to be had: answer on this one rather than never.
      job();
    }
  }

  std::vector<Event> eventsMatching(const EventPredicate& predicate) override {
    const QuietStderr quiet;
    try {
      // The index gives the answer of a full read at the cost of the files
      // the window needs; without it (switched off, or no cache to be had)
      // the same pipeline reads the store in full.
      const std::string directory = absolutePath(directory_);
      std::unique_ptr<FileCache> index;
      if (!indexBypassed(env_)) {
        IndexOptions options;
        options.cacheDirectory = defaultIndexDirectory(env_);
        index = openIndex(directory, options);
      }
      NoCache none;
      FileCache& cache = index ? *index : none;
      std::vector<Event> events = queryStore(
          env_, directory, Window{predicate.startDate, predicate.endDate}, cache, zones_);
      cache.finish();
      return events;
    } catch (...) {
      return {};
    }
  }

 private:
  const Env& env_;
  const std::string directory_;
  const std::string usageText_;
  ZoneCache zones_;
};

}  // namespace

std::string defaultStoreDirectory(const Env& env) {
  if (std::string store = env.variable("DATEWISE_STORE").value_or(""); !store.empty()) return store;
  if (std::string data = env.variable("XDG_DATA_HOME").value_or(""); !data.empty()) {
    return data + "/datewise";
  }
  return env.variable("HOME").value_or("") + "/.local/share/datewise";
}

std::unique_ptr<CalendarStore> openIcsCalendarStore(const Env& env, std::string directory,
                                                    std::string usageText) {
  try {
    return std::make_unique<IcsCalendarStore>(env, std::move(directory), std::move(usageText));
  } catch (...) {
    return nullptr;
  }
}

}  // namespace calendar
