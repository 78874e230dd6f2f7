// A calendar store directory in a fresh temporary folder, written by the
// test, and the texts such a store holds. The folder holds the store (root()),
// the store's index cache (cache/) and an empty home (home/); the test may put
// more beside them. The store is opened in a world (env()) that holds only
// HOME and XDG_CACHE_HOME, pointing there, and what the test sets: never the
// calendars, configurations or session bus of whoever runs the test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "calendar/IcsCalendarStore.h"
#include "testing/Codes.h"

namespace calendar {

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/calendar-store-XXXXXX";
    ASSERT_NE(mkdtemp(path), nullptr);
    top_ = path;
    root_ = top_ + "/store";
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((top_ + "/home").c_str(), 0755), 0);
    env_.variables = {{"HOME", top_ + "/home"}, {"XDG_CACHE_HOME", top_ + "/cache"}};
    // Times are read in the process's zone, which libical and the C library
    // take from the process's own environment.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  void TearDown() override { std::filesystem::remove_all(top_); }

  // Writes `text` to `path` below the store, creating the folders on the way.
  void write(const std::string& path, const std::string& text) {
    makeParents(path);
    std::ofstream(root_ + "/" + path, std::ios::binary) << text;
  }
  void link(const std::string& target, const std::string& path) {
    makeParents(path);
    ASSERT_EQ(symlink(target.c_str(), (root_ + "/" + path).c_str()), 0) << path;
  }
  std::string read(const std::string& path) {
    std::ifstream in(root_ + "/" + path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Sets (or, with nothing, removes) a variable of the store's world; stores
  // already open see the change.
  void setVariable(const std::string& name, std::optional<std::string> value) {
    if (value) {
      env_.variables[name] = *value;
    } else {
      env_.variables.erase(name);
    }
  }
  const Env& env() const { return env_; }

  std::vector<Event> query(double start, double end) {
    auto store = openIcsCalendarStore(env_, root_, "");
    return store->eventsMatching(store->predicateForEvents(start, end));
  }

  void remove(const std::string& path) { std::filesystem::remove_all(root_ + "/" + path); }

  // The store directory, and the temporary folder that holds it.
  const std::string& root() const { return root_; }
  const std::string& top() const { return top_; }

 private:
  void makeParents(const std::string& path) {
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      mkdir((root_ + "/" + path.substr(0, slash)).c_str(), 0755);
    }
  }

  std::string top_;
  std::string root_;
  // The real file system with the variables the test sets.
  class TestEnv final : public EnvWrapper {
   public:
    TestEnv() : EnvWrapper(*disk_) {}
    std::optional<std::string> variable(const std::string& name) const override {
      const auto found = variables.find(name);
      if (found == variables.end()) return std::nullopt;
      return found->second;
    }
    std::optional<std::string> homeOf(const std::string& user) const override {
      return user.empty() ? variable("HOME") : std::nullopt;
    }
    std::map<std::string, std::string> variables;

   private:
    static inline const std::unique_ptr<Env> disk_ = isolatedEnv({});
  };
  TestEnv env_;
};

// A VTIMEZONE as calendar programs write it for Berlin's rules since 1996.
inline const char* const kBerlin =
    "BEGIN:VTIMEZONE\n"
    "TZID:Europe/Berlin\n"
    "BEGIN:DAYLIGHT\n"
    "TZOFFSETFROM:+0100\nTZOFFSETTO:+0200\nTZNAME:CEST\n"
    "DTSTART:19700329T020000\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\n"
    "END:DAYLIGHT\n"
    "BEGIN:STANDARD\n"
    "TZOFFSETFROM:+0200\nTZOFFSETTO:+0100\nTZNAME:CET\n"
    "DTSTART:19701025T030000\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\n"
    "END:STANDARD\n"
    "END:VTIMEZONE\n";

// New York's rules since 2007, as calendar servers write them.
inline const char* const kNewYork =
    "BEGIN:VTIMEZONE\nTZID:America/New_York\n"
    "BEGIN:DAYLIGHT\nTZOFFSETFROM:-0500\nTZOFFSETTO:-0400\nTZNAME:EDT\n"
    "DTSTART:19700308T020000\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\nEND:DAYLIGHT\n"
    "BEGIN:STANDARD\nTZOFFSETFROM:-0400\nTZOFFSETTO:-0500\nTZNAME:EST\n"
    "DTSTART:19701101T020000\nRRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\nEND:STANDARD\n"
    "END:VTIMEZONE\n";

// The same name defined otherwise: what a changed definition looks like.
inline const char* const kBerlinMoved =
    "BEGIN:VTIMEZONE\nTZID:Europe/Berlin\n"
    "BEGIN:STANDARD\nTZOFFSETFROM:+0500\nTZOFFSETTO:+0500\n"
    "DTSTART:19700101T000000\nEND:STANDARD\nEND:VTIMEZONE\n";

// A zone far outside anything real, which only a file can define.
inline const char* const kFar =
    "BEGIN:VTIMEZONE\nTZID:Far\nBEGIN:STANDARD\nTZOFFSETFROM:+9000\nTZOFFSETTO:+9000\n"
    "DTSTART:19700101T000000\nEND:STANDARD\nEND:VTIMEZONE\n";

// `lines` with CRLF line ends, as producers write them.
inline std::string crlf(const std::string& lines) {
  std::string out;
  for (const char c : lines) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// A calendar file around `body`, with CRLF line ends.
inline std::string ics(const std::string& body) {
  return crlf("BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//test//EN\n" + body + "END:VCALENDAR\n");
}

inline std::string vevent(const std::string& lines) {
  return "BEGIN:VEVENT\n" + lines + "END:VEVENT\n";
}

// Seconds since 1970 of "YYYYMMDDTHHMMSS" read as UTC.
inline double utc(const char* text) {
  std::tm tm{};
  std::sscanf(text, "%4d%2d%2dT%2d%2d%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
              &tm.tm_min, &tm.tm_sec);
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<double>(timegm(&tm));
}

}  // namespace calendar
