/*
 * Implements the readers declared in StoreText.h: trimming and line splitting, parsers for the
 * store's `access`, `kind` and `me` files, case folding, and iCalendar TEXT unescaping.
 * parseAccess and parseKind share parseInteger, so both accept the same signed decimal forms and
 * both give -1 for anything else. parseMe and isCurrentUser both pass addresses through foldCase,
 * which is why a lookup in the set only needs the same folding on the calendar's side.
 */
#include "calendar/StoreText.h"

#include <unicode/unistr.h>

#include <array>
#include <charconv>

namespace calendar {

namespace {

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// A decimal integer with an optional sign and nothing else; out of range or
// malformed gives nothing.
std::optional<std::int64_t> parseInteger(std::string_view s) {
  // std::from_chars takes a leading minus but not a plus, so a plus is cut off here; the check
  // below keeps "+-3" from then reading as -3.
  const bool plus = !s.empty() && s[0] == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s[0] == '-')) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // A partial parse such as "12ab" stops at 'a' and is refused; a value beyond int64 gives
  // result_out_of_range.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// A listed word gives its index, so in parseAccess "denied" is 2; any other text is read as an
// integer, so "2" also gives 2.
std::int64_t wordOrInteger(std::string_view text, const std::array<std::string_view, 5>& words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (text == words[i]) return static_cast<std::int64_t>(i);
  }
  return parseInteger(text).value_or(-1);
}

}  // namespace

std::string_view trimAscii(std::string_view text) {
  while (!text.empty() && isAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isAsciiSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view firstLine(std::string_view text) {
  const auto end = text.find('\n');
  std::string_view line = text.substr(0, end);
  // A CR is dropped only when an LF follows it; a last line with no LF keeps a trailing CR, which
  // trimAscii in parseKind removes.
  if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::int64_t parseAccess(std::string_view text) {
  static constexpr std::array<std::string_view, 5> words = {"not-determined", "restricted",
                                                            "denied", "granted", "write-only"};
  return wordOrInteger(trimAscii(text), words);
}

CalendarKind parseKind(std::string_view text) {
  const std::string_view line = trimAscii(firstLine(text));
  if (const auto kind = calendarKindOfWord(line)) return *kind;
  // Text that is neither a kind word nor an integer becomes CalendarKind -1.
  return static_cast<CalendarKind>(parseInteger(line).value_or(-1));
}

std::string foldCase(std::string_view text) {
  bool ascii = true;
  // Any byte at or above 0x80 sends the whole text through ICU; for pure ASCII, Unicode folding is
  // just A-Z to a-z.
  for (const char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  u.foldCase();
  std::string out;
  u.toUTF8String(out);
  return out;
}

AddressSet parseMe(std::string_view text) {
  AddressSet me;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = trimAscii(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line[0] == '#') continue;
    if (line.size() >= 7 && equalsIgnoreAsciiCase(line.substr(0, 7), "mailto:")) {
      line.remove_prefix(7);
    }
    if (!line.empty()) me.insert(foldCase(line));
  }
  return me;
}

bool isCurrentUser(std::string_view calendarAddress, const AddressSet& me) {
  if (me.empty() || calendarAddress.size() < 7 ||
      !equalsIgnoreAsciiCase(calendarAddress.substr(0, 7), "mailto:")) {
    return false;
  }
  // Only the part after the 7-byte scheme is folded and looked up; an address without "mailto:"
  // never matches.
  return me.count(foldCase(calendarAddress.substr(7))) > 0;
}

std::string unescapeText(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // A backslash that ends the value is kept as written.
    if (c != '\\' || i + 1 == value.size()) {
      out += c;
      continue;
    }
    const char next = value[i + 1];
    if (next == 'n' || next == 'N') {
      out += '\n';
    } else if (next == '\\' || next == ';' || next == ',') {
      out += next;
    } else {
      out += c;
      continue;
    }
    // Skips the escaped character that was just written.
    ++i;
  }
  return out;
}

bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view nextLine(std::string_view text, std::size_t& pos) {
  const std::size_t end = text.find('\n', pos);
  // With no LF the line runs to the end and pos becomes text.size(); a call with pos already at
  // the end gives an empty line.
  std::string_view line = text.substr(pos, end == std::string_view::npos ? end : end - pos);
  pos = end == std::string_view::npos ? text.size() : end + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace calendar
