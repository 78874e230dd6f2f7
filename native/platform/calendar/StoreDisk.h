// The calendar store's calls to the real disk: listing directories, telling
// what a path is, and reading a file's bytes within the size limit together
// with the key of the version they were read from. The store reaches them
// through its Env (Env.h), except for the listings of the folders that hold
// calendar files, the files' bytes and their checks in bulk (StatBatch.h),
// which the pipeline and the index, a cache of the real disk's versions,
// make here directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/Env.h"
#include "calendar/StatBatch.h"

namespace calendar {

// No calendar file is larger than this; a larger one is passed over unread.
constexpr std::int64_t kMaxFileBytes = 256 << 20;

// The names in a directory in byte order, without "." and "..". Empty when
// the directory cannot be read.
std::vector<std::string> sortedEntries(const std::string& path);

using Kind = PathKind;

// What `path` is after following symbolic links; `other` for a broken link.
Kind kindOf(const std::string& path);

bool isIcsName(std::string_view name);

bool exists(const std::string& path);

// A regular file's bytes and the key of the version they were read from.
struct FileRead {
  std::string bytes;
  FileKey key;
  std::int64_t at = 0;  // when the read began, nanoseconds since 1970
};

// The bytes of the regular file `name` below the open directory `directory`
// (or AT_FDCWD), read up to the end even if it grows meanwhile; nothing when
// it is missing, not a regular file, larger than kMaxFileBytes or unreadable.
// A FIFO or device never blocks the read.
std::optional<FileRead> readFile(int directory, const std::string& name);

// Whether `head`, the first bytes of a file, begin as an iCalendar object's:
// BEGIN:VCALENDAR (in any case) after an optional UTF-8 byte order mark and
// white space.
bool beginsAsCalendar(std::string_view head);

// readFile for a calendar: a file whose first bytes are not a calendar's (a
// program, a text, whatever a folder of other files holds) is read as
// empty, with its key, and without reading on.
std::optional<FileRead> readCalendarFile(int directory, const std::string& name);

// readFile's bytes alone, for a path.
std::optional<std::string> readSmallFile(const std::string& path);

// Now, in nanoseconds since 1970, on the clock file times are set by.
std::int64_t nowNs();

}  // namespace calendar
