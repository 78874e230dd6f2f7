// The calendar store as datewise sees it: the permission, the access
// request, the window query, and the event, calendar and participant
// properties it reads. Nothing here knows where the calendars come from;
// IcsCalendarStore.h is the implementation over iCalendar files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace calendar {

// Authorization status for events. Any other integer may come back too and
// stands for a state this program does not know.
enum AuthorizationStatus : std::int64_t {
  notDetermined = 0,
  restricted = 1,
  denied = 2,
  fullAccess = 3,
  writeOnly = 4,
};

// The codes of a calendar's kind, an event's status and a participant's type
// and status. Each is an integer underneath: a value with no name here may
// come back too, and stands for something this program does not know.
enum class CalendarKind : std::int64_t {
  local = 0,
  calDav = 1,
  exchange = 2,
  subscription = 3,
  birthday = 4,
};

enum class EventStatus : std::int64_t { none = 0, confirmed = 1, tentative = 2, canceled = 3 };

enum class ParticipantType : std::int64_t {
  unknown = 0,
  person = 1,
  room = 2,
  resource = 3,
  group = 4,
};

enum class ParticipantStatus : std::int64_t {
  unknown = 0,
  pending = 1,
  accepted = 2,
  declined = 3,
  tentative = 4,
  delegated = 5,
  completed = 6,
  inProcess = 7,
};

// The words of the calendar kinds, as the store's `kind` files and
// datewise's output write them; a kind without a name has none.
inline constexpr std::string_view kCalendarKindWords[] = {"local", "caldav", "exchange",
                                                          "subscription", "birthday"};

inline std::optional<std::string_view> calendarKindWord(CalendarKind kind) {
  const auto i = static_cast<std::int64_t>(kind);
  if (i < 0 || i >= static_cast<std::int64_t>(std::size(kCalendarKindWords))) return std::nullopt;
  return kCalendarKindWords[i];
}

inline std::optional<CalendarKind> calendarKindOfWord(std::string_view word) {
  for (std::size_t i = 0; i < std::size(kCalendarKindWords); ++i) {
    if (kCalendarKindWords[i] == word) return static_cast<CalendarKind>(i);
  }
  return std::nullopt;
}

struct Calendar {
  std::string title;
  CalendarKind type = CalendarKind::local;
  bool allowsContentModifications = false;
  bool operator==(const Calendar&) const = default;
};

struct Participant {
  ParticipantType participantType = ParticipantType::person;
  ParticipantStatus participantStatus = ParticipantStatus::pending;
  bool isCurrentUser = false;
  std::optional<std::string> name;
  // The calendar address as written, such as "mailto:bob@example.com".
  std::string url;
  bool operator==(const Participant&) const = default;
};

// One occurrence of an event. Dates are seconds since 1970-01-01 00:00:00 UTC.
// Every text is valid UTF-8.
struct Event {
  EventStatus status = EventStatus::none;
  std::optional<std::vector<Participant>> attendees;
  std::optional<double> startDate;
  std::optional<double> endDate;
  std::optional<std::string> eventIdentifier;
  std::string calendarItemIdentifier;
  std::optional<std::string> title;
  bool isAllDay = false;
  std::optional<Calendar> calendar;
  std::optional<std::string> location;
  std::optional<std::string> notes;
  std::optional<std::string> url;  // the URL property's text as written
  std::optional<Participant> organizer;
  bool operator==(const Event&) const = default;
};

// A window of time: what a query asks for.
struct EventPredicate {
  double startDate = 0;  // seconds since 1970
  double endDate = 0;
};

class CalendarStore {
 public:
  virtual ~CalendarStore() = default;

  // The current permission for events, read afresh on every call; never prompts.
  virtual std::int64_t authorizationStatus() = 0;

  // Asks a person for full access to events. `completion` runs exactly once,
  // on a thread of its own, after the answer (if any) has been recorded; the
  // caller learns the outcome from authorizationStatus() afterwards.
  virtual void requestFullAccessToEvents(
      std::function<void(bool granted, std::optional<std::string> error)> completion) = 0;

  // Like the system calendar stores it stands in for, a predicate spans at
  // most four years: a longer window is shortened to its first four years.
  // Without a bound, a window such as -inf to inf would have every endless
  // recurrence expand without end.
  static constexpr double maximumSpan = 4 * 365.25 * 86400;

  // A predicate for the events of every calendar in [start, end), shortened
  // to `maximumSpan` from its start.
  virtual EventPredicate predicateForEvents(double startDate, double endDate) {
    if (endDate - startDate > maximumSpan) endDate = startDate + maximumSpan;
    return EventPredicate{startDate, endDate};
  }

  // Every occurrence that overlaps the predicate's window, in the store's
  // order (not sorted by start date). Never fails: what cannot be read is
  // passed over.
  virtual std::vector<Event> eventsMatching(const EventPredicate& predicate) = 0;
};

}  // namespace calendar
