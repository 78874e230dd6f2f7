#include "calendar/thunderbird/CalendarReader.h"

#include "calendar/thunderbird/ThunderbirdEvents.h"

namespace calendar::thunderbird {

std::optional<FileRead> CalendarReader::read(const std::string& path, const std::string& calendarId,
                                             ZoneCache& zones) {
  if (!private_) private_ = copyDirectory(cacheDirectory_);
  if (!*private_) return std::nullopt;
  auto [it, fresh] = copies_.try_emplace(path);
  // A database that could not be copied is not tried again in this query.
  if (fresh) it->second = DatabaseCopy::make(path, **private_);
  const DatabaseCopy* copy = it->second.get();
  if (copy == nullptr) return std::nullopt;
  const auto rows = readCalendarRows(copy->db(), calendarId);
  if (!rows) return std::nullopt;
  FileRead read;
  read.bytes = calendarText(*rows, zones);
  read.key = copy->key();
  read.at = copy->at();
  return read;
}

}  // namespace calendar::thunderbird
