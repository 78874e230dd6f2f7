#include "Datewise.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <locale.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <semaphore>

#include "common/JsonText.h"
#include "common/PercentDecode.h"
#include "common/Utf8.h"

namespace datewise {
namespace {

using calendar::Event;
using calendar::Participant;

// The platform's distant past, the start of year 1 UTC: the sort key of an
// event without a start date.
constexpr double distantPast = -62135596800.0;

icu::UnicodeString unicodeOf(std::string_view utf8) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), int32_t(utf8.size())));
}

std::string utf8Of(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Full default lower-case mapping (root locale), so "İ" becomes "i̇", not "i".
// Plain ASCII, what nearly every address is, maps to itself there as in the C
// locale, so it skips the conversion to UTF-16 and back.
std::string lowerCased(std::string_view utf8) {
  if (isAscii(utf8)) {
    std::string out(utf8);
    std::transform(out.begin(), out.end(), out.begin(), asciiLower);
    return out;
  }
  icu::UnicodeString text = unicodeOf(utf8);
  text.toLower(icu::Locale::getRoot());
  return utf8Of(text);
}

// Removes White_Space characters from both ends; inner ones stay.
std::string trimmed(std::string_view utf8) {
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  int32_t length = int32_t(utf8.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(s, 0, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return std::string(utf8.substr(size_t(begin), size_t(end - begin)));
}

// Decodes %XX escapes; nothing when an escape is malformed or the bytes are
// not UTF-8.
std::optional<std::string> percentDecoded(std::string_view text) {
  auto out = common::percentDecoded(text);
  if (!out || !common::isValidUtf8(*out)) return std::nullopt;
  return out;
}

std::string_view participantStatusWord(calendar::ParticipantStatus status) {
  switch (status) {
    case calendar::ParticipantStatus::accepted:
      return "accepted";
    case calendar::ParticipantStatus::declined:
      return "declined";
    case calendar::ParticipantStatus::tentative:
      return "tentative";
    default:
      return "pending";
  }
}

// The characters that end a link: white space as the pattern's \s means it
// (Unicode's White_Space), and the delimiters the pattern names.
bool endsLink(UChar32 c) {
  switch (c) {
    case '<':
    case '>':
    case '"':
    case '\'':
    case ')':
    case ']':
      return true;
    default:
      return u_isUWhiteSpace(c) != 0;
  }
}

std::optional<std::string> joinLink(const Event& event) {
  for (const auto* candidate : {&event.url, &event.location, &event.notes}) {
    if (!*candidate || (*candidate)->empty()) continue;
    if (auto link = firstLink(**candidate)) return link;
  }
  return std::nullopt;
}

// The first kept attendee who is the user decides; later entries do not.
bool declinedByUser(const std::vector<const Participant*>& kept) {
  for (const Participant* p : kept) {
    if (p->isCurrentUser) return p->participantStatus == calendar::ParticipantStatus::declined;
  }
  return false;
}

std::int64_t millisecondsOrZero(const std::optional<double>& date) {
  return date ? millisecondsOf(*date) : 0;
}

double sortKey(const Event& event) {
  // A NaN start would break the ordering the sort relies on; it sorts with
  // the events that have no start.
  if (!event.startDate || std::isnan(*event.startDate)) return distantPast;
  return *event.startDate;
}

bool hasFlag(const std::vector<std::string>& args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

std::string wordOf(calendar::CalendarStore& store) {
  return std::string(statusWord(store.authorizationStatus()));
}

void requestAccess(calendar::CalendarStore& store) {
  // Shared with the completion, which may still be inside release() when the
  // waiter wakes up.
  auto signal = std::make_shared<std::counting_semaphore<>>(0);
  store.requestFullAccessToEvents(
      [signal](bool, std::optional<std::string>) { signal->release(); });
  signal->acquire();
}

int runEvents(const RunContext& context, calendar::CalendarStore& store) {
  Outputs& out = *context.outputs;
  std::optional<double> from, to;
  if (auto text = argValue(context.args, "from-ms")) from = readNumber(*text);
  if (from) {
    if (auto text = argValue(context.args, "to-ms")) to = readNumber(*text);
  }
  if (!from || !to || !(*from < *to)) {
    out.writeError(eventsUsage);
    return 1;
  }
  std::string word = wordOf(store);
  if (word != "granted") {
    emit(out, {{"status", word}, {"events", nlohmann::json::array()}});
    return 2;
  }
  const auto line = eventsLine(store, *from, *to);
  if (line) out.emitBytes(*line);
  return 0;
}

}  // namespace

std::unique_ptr<icu::RegexPattern> compileLinkRe() {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexPattern> pattern(
      icu::RegexPattern::compile(icu::UnicodeString(u"https://[^\\s<>\"')\\]]+"), 0, status));
  if (U_FAILURE(status)) return nullptr;
  return pattern;
}

namespace {

// Never destroyed: the program may exit from anywhere.
const icu::RegexPattern& processLinkRe() {
  static const icu::RegexPattern* const pattern = [] {
    const icu::RegexPattern* compiled = compileLinkRe().release();
    if (!compiled) std::abort();  // a constant pattern: only a broken build gets here
    return compiled;
  }();
  return *pattern;
}

}  // namespace

std::optional<std::string> firstLink(std::string_view text) {
  constexpr std::string_view scheme = "https://";
  if (!common::isValidUtf8(text)) {
    // What the pattern sees of ill-formed bytes is what ICU makes of them.
    icu::UnicodeString input = unicodeOf(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(processLinkRe().matcher(input, status));
    if (U_FAILURE(status) || !matcher) return std::nullopt;
    if (!matcher->find(status) || U_FAILURE(status)) return std::nullopt;
    icu::UnicodeString match = matcher->group(status);
    if (U_FAILURE(status)) return std::nullopt;
    return utf8Of(match);
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int64_t>(text.size());
  for (std::size_t at = text.find(scheme); at != std::string_view::npos;
       at = text.find(scheme, at + 1)) {
    auto end = static_cast<std::int64_t>(at + scheme.size());
    while (end < length) {
      std::int64_t next = end;
      UChar32 c;
      U8_NEXT(bytes, next, length, c);
      if (endsLink(c)) break;
      end = next;
    }
    if (end > static_cast<std::int64_t>(at + scheme.size())) {
      return std::string(text.substr(at, static_cast<std::size_t>(end) - at));
    }
  }
  return std::nullopt;
}

std::optional<std::string> argValue(const std::vector<std::string>& args, std::string_view name) {
  std::string prefix = "--" + std::string(name) + "=";
  for (const std::string& arg : args) {
    if (arg.starts_with(prefix)) return arg.substr(prefix.size());
  }
  return std::nullopt;
}

std::optional<double> readNumber(const std::string& text) {
  if (text.empty() || std::string_view(" \t\n\v\f\r").find(text[0]) != std::string_view::npos) {
    return std::nullopt;
  }
  // The process locale may use another decimal point; the numbers on the
  // command line always use ".".
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  char* end = nullptr;
  double value = strtod_l(text.c_str(), &end, cLocale);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

std::string_view statusWord(std::int64_t authorizationStatus) {
  switch (authorizationStatus) {
    case calendar::notDetermined:
      return "not-determined";
    case calendar::restricted:
      return "restricted";
    case calendar::denied:
      return "denied";
    case calendar::fullAccess:
      return "granted";
    case calendar::writeOnly:
      return "write-only";
    default:
      return "unknown";
  }
}

std::int64_t millisecondsOf(double seconds) {
  double ms = std::trunc(seconds * 1000.0);
  if (std::isnan(ms)) return 0;
  // 2^63 is the first double past the int64 range; -2^63 itself fits.
  if (ms >= 9223372036854775808.0) return INT64_MAX;
  if (ms < -9223372036854775808.0) return INT64_MIN;
  return std::int64_t(ms);
}

std::optional<std::string> emailOf(const Participant& participant) {
  // "mailto:" in any case. No character outside ASCII lower-cases to one of
  // its letters (the Kelvin sign is the only one that lower-cases into ASCII
  // at all, to "k"), so comparing the first seven bytes without regard to
  // ASCII case is the full lower-case mapping's answer.
  constexpr std::string_view scheme = "mailto:";
  const std::string_view url = participant.url;
  if (url.size() < scheme.size() ||
      !std::equal(scheme.begin(), scheme.end(), url.begin(),
                  [](char a, char b) { return a == asciiLower(b); })) {
    return std::nullopt;
  }
  // The store gives valid UTF-8; anything else is repaired as ICU converts it.
  std::string rest = common::isValidUtf8(url) ? std::string(url.substr(scheme.size()))
                                              : utf8Of(unicodeOf(url).tempSubString(7));
  if (rest.find('%') != std::string::npos) rest = percentDecoded(rest).value_or(rest);
  if (rest.empty()) return std::nullopt;
  return lowerCased(rest);
}

void writePerson(JsonWriter& out, const Participant& participant) {
  out.beginObject();
  if (auto email = emailOf(participant)) out.key("email").string(*email);
  out.key("me").boolean(participant.isCurrentUser);
  if (participant.name && !participant.name->empty()) out.key("name").string(*participant.name);
  out.key("status").string(participantStatusWord(participant.participantStatus));
  out.endObject();
}

bool writeEvent(JsonWriter& out, const Event& event) {
  if (event.status == calendar::EventStatus::canceled) return false;
  std::vector<const Participant*> kept;
  if (event.attendees) {
    for (const Participant& p : *event.attendees) {
      // Rooms, resources and groups are not people on the call.
      if (p.participantType == calendar::ParticipantType::unknown ||
          p.participantType == calendar::ParticipantType::person) {
        kept.push_back(&p);
      }
    }
  }
  if (declinedByUser(kept)) return false;

  const std::int64_t start = millisecondsOrZero(event.startDate);
  const std::string& identifier = event.eventIdentifier.value_or(event.calendarItemIdentifier);
  const auto& cal = event.calendar;
  // Keys in byte order, as every record of this program has them.
  out.beginObject();
  out.key("allDay").boolean(event.isAllDay);
  out.key("attendees").beginArray();
  for (const Participant* p : kept) writePerson(out, *p);
  out.endArray();
  out.key("calendar").string(cal ? std::string_view(cal->title) : "");
  out.key("calendarKind")
      .string(cal ? calendar::calendarKindWord(cal->type).value_or("unknown") : "unknown");
  out.key("end").integer(millisecondsOrZero(event.endDate));
  out.key("id").string(identifier + "@" + std::to_string(start));
  if (auto link = joinLink(event)) out.key("joinUrl").string(*link);
  if (event.location && !event.location->empty()) out.key("location").string(*event.location);
  if (event.organizer) {
    out.key("organizer");
    writePerson(out, *event.organizer);
  }
  out.key("start").integer(start);
  out.key("title").string(trimmed(event.title.value_or("")));
  out.key("writable").boolean(cal ? cal->allowsContentModifications : false);
  out.endObject();
  return true;
}

std::optional<std::string> eventsLine(calendar::CalendarStore& store, double fromMs, double toMs) {
  std::vector<Event> events =
      store.eventsMatching(store.predicateForEvents(fromMs / 1000.0, toMs / 1000.0));
  std::vector<const Event*> order;
  order.reserve(events.size());
  for (const Event& e : events) order.push_back(&e);
  std::stable_sort(order.begin(), order.end(),
                   [](const Event* a, const Event* b) { return sortKey(*a) < sortKey(*b); });
  JsonWriter out;
  out.beginObject().key("events").beginArray();
  for (const Event* e : order) writeEvent(out, *e);
  out.endArray().key("status").string("granted").endObject();
  std::optional<std::string> line = std::move(out).text();
  if (line) *line += '\n';
  return line;
}

std::optional<std::string> emitLine(const nlohmann::json& object) {
  std::optional<std::string> text = common::jsonText(object);
  if (!text) return std::nullopt;
  *text += '\n';
  return text;
}

void emit(Outputs& outputs, const nlohmann::json& object) {
  if (auto line = emitLine(object)) outputs.emitBytes(*line);
}

int run(const RunContext& context) {
  const auto& args = context.args;
  if (hasFlag(args, "--disclaim") && !context.disclaimedMarker) return context.relaunch();
  calendar::CalendarStore& store = context.openStore();
  if (hasFlag(args, "--status")) {
    context.outputs->printWord(wordOf(store) + "\n");
    return 0;
  }
  if (hasFlag(args, "--request")) {
    if (store.authorizationStatus() == calendar::notDetermined) requestAccess(store);
    context.outputs->printWord(wordOf(store) + "\n");
    return 0;
  }
  if (hasFlag(args, "--events")) return runEvents(context, store);
  context.outputs->writeError(generalUsage);
  return 1;
}

}  // namespace datewise
