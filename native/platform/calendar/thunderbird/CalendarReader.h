// The texts of the Thunderbird calendars of one query: each database copied
// once (see DatabaseCopy.h), when the first of its calendars is read, and
// the copies removed when the reader goes.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "calendar/StoreDisk.h"
#include "calendar/ics/ZoneCache.h"
#include "calendar/thunderbird/DatabaseCopy.h"
#include "calendar/thunderbird/ThunderbirdEvents.h"

namespace calendar::thunderbird {

class CalendarReader {
 public:
  // Copies go into `cacheDirectory` (see defaultIndexDirectory), once it is
  // found private to the user; without that, nothing is read.
  explicit CalendarReader(std::string cacheDirectory)
      : cacheDirectory_(std::move(cacheDirectory)) {}

  // The part `part` (see partNames) of the calendar `calendarId` of the
  // database at `path`, as iCalendar text (see calendarText), with
  // the version of the database it was read from and when the copy began. Nothing when the database
  // cannot be had.
  std::optional<FileRead> read(const std::string& path, const std::string& calendarId,
                               const std::string& part, ZoneCache& zones);

 private:
  const std::string cacheDirectory_;
  std::optional<std::optional<std::string>> private_;
  std::map<std::string, std::unique_ptr<DatabaseCopy>> copies_;
  // Each calendar read so far, by database and calendar id (null when its
  // rows could not be read): its parts are written from its rows.
  std::map<std::pair<std::string, std::string>, std::unique_ptr<CalendarWriter>> calendars_;
};

}  // namespace calendar::thunderbird
