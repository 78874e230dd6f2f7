#include "calendar/StoreDisk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace calendar {

namespace {

// Reads the size the key gave (one read for most files), and on to the end
// if the file grew meanwhile.
bool readAll(int fd, std::size_t size, std::string& text) {
  text.resize(size + 1);
  std::size_t used = 0;
  while (true) {
    if (used == text.size()) text.resize(text.size() * 2);
    const ssize_t n = read(fd, text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used == size) break;
  }
  text.resize(used);
  return true;
}

// How much of a file's beginning is looked at for a calendar's BEGIN line.
constexpr std::size_t kHeadBytes = 4096;
// Calendar files up to this size are read before they are looked at.
constexpr std::int64_t kReadAtOnceBytes = 64 << 10;

// Whether the file open at `fd` begins as a calendar; the white space
// before the BEGIN line is looked through up to a point. The file's
// position stays at its start.
bool headIsCalendar(int fd) {
  char head[kHeadBytes];
  ssize_t n;
  do {
    n = pread(fd, head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0 && beginsAsCalendar(std::string_view(head, static_cast<std::size_t>(n)));
}

std::optional<FileRead> readRegular(int directory, const std::string& name, bool calendarOnly) {
  const std::int64_t at = nowNs();
  // O_NONBLOCK: a FIFO under the store must not hang the query.
  const int fd = openat(directory, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<FileRead> result;
  const FileStat st = statOpen(fd);
  if (st.found && st.regular && st.key.size <= kMaxFileBytes) {
    result.emplace();
    result->key = st.key;
    result->at = at;
    // A file of the usual size is read whole at once and looked at after; a
    // large one only when its first bytes are a calendar's. One that is not
    // is read as empty: it holds no events.
    const bool small = st.key.size <= kReadAtOnceBytes;
    if (!calendarOnly || small || headIsCalendar(fd)) {
      if (!readAll(fd, static_cast<std::size_t>(st.key.size), result->bytes)) {
        result.reset();
      } else if (calendarOnly &&
                 !beginsAsCalendar(std::string_view(result->bytes).substr(0, kHeadBytes))) {
        result->bytes.clear();
      }
    }
  }
  close(fd);
  return result;
}

}  // namespace

std::vector<std::string> sortedEntries(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

Kind kindOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return Kind::other;
  if (S_ISDIR(st.st_mode)) return Kind::directory;
  if (S_ISREG(st.st_mode)) return Kind::file;
  return Kind::other;
}

bool isIcsName(std::string_view name) {
  return name.size() >= 4 && name.substr(name.size() - 4) == ".ics";
}

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

std::int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool beginsAsCalendar(std::string_view head) {
  if (head.substr(0, 3) == "\xEF\xBB\xBF") head.remove_prefix(3);
  const std::size_t text = head.find_first_not_of(" \t\r\n\f\v");
  if (text == std::string_view::npos) return false;
  constexpr std::string_view begin = "BEGIN:VCALENDAR";
  head.remove_prefix(text);
  if (head.size() < begin.size()) return false;
  for (std::size_t i = 0; i < begin.size(); ++i) {
    const char c = head[i];
    if ((c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) != begin[i]) return false;
  }
  return true;
}

std::optional<FileRead> readFile(int directory, const std::string& name) {
  return readRegular(directory, name, false);
}

std::optional<FileRead> readCalendarFile(int directory, const std::string& name) {
  return readRegular(directory, name, true);
}

std::optional<std::string> readSmallFile(const std::string& path) {
  auto r = readFile(AT_FDCWD, path);
  if (!r) return std::nullopt;
  return std::move(r->bytes);
}

}  // namespace calendar
