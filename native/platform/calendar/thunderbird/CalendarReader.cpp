/*
 * Gives the iCalendar text of one part of one Thunderbird calendar. Each database is copied once
 * per reader, each calendar's rows are read once into a CalendarWriter, and failures are
 * remembered as null entries so they are not retried.
 */
#include "calendar/thunderbird/CalendarReader.h"

namespace calendar::thunderbird {

std::optional<FileRead> CalendarReader::read(const std::string& path, const std::string& calendarId,
                                             const std::string& part, ZoneCache& zones) {
  // The private directory is looked up only on the first read; when it is not private, this and
  // every later read give nothing.
  if (!private_) private_ = copyDirectory(cacheDirectory_);
  if (!*private_) return std::nullopt;
  auto [copy, fresh] = copies_.try_emplace(path);
  // A database that could not be copied is not tried again in this query.
  if (fresh) copy->second = DatabaseCopy::make(path, **private_);
  if (copy->second == nullptr) return std::nullopt;
  // A null writer stays in the map when the rows could not be read, so later parts of that
  // calendar fail at once without another query.
  auto [calendar, first] = calendars_.try_emplace({path, calendarId});
  if (first) {
    if (auto rows = readCalendarRows(copy->second->db(), calendarId)) {
      calendar->second = std::make_unique<CalendarWriter>(std::move(*rows), zones);
    }
  }
  if (!calendar->second) return std::nullopt;
  FileRead read;
  // Every part of one database gets the same key and start time, those of its single copy.
  read.bytes = calendar->second->text(part);
  read.key = copy->second->key();
  read.at = copy->second->at();
  return read;
}

}  // namespace calendar::thunderbird
