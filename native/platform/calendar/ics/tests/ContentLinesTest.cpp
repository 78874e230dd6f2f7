/*
 * Checks repairText against a table of inputs and expected outputs, and parseComponents against
 * the library's own icalparser_parse_string. The first test's cases follow the order repairText
 * works in. Folds are undone before bytes are repaired, so a UTF-8 character split by a fold comes
 * back whole, and parameters past kMaxParameters are cut last. The parse tests require both
 * results to render the same, counting a null result as "(none)". A separate test reads a long
 * line ended by lone CRs.
 */
#include "calendar/ics/ContentLines.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace calendar {
namespace {

// Each parameter is quoted so that the colon in its mailto value is not read as the end of the
// parameters; n = 2 gives ;MEMBER="mailto:g0@x";MEMBER="mailto:g1@x".
std::string parameters(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += ";MEMBER=\"mailto:g" + std::to_string(i) + "@x\"";
  return out;
}

TEST(RepairText, UnfoldsThenRepairsThenCutsParameters) {
  // In the unclosed-quote case the quote opened by CN swallows the colon, so once the extra
  // parameters are cut the line keeps no value at all, not even mailto:a.
  const struct {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"fold inside a UTF-8 character",
       "SUMMARY:\xC3\r\n \xBC"
       "ber\r\n",
       "SUMMARY:\xC3\xBC"
       "ber\r\n"},
      {"folds with LF and a tab", "A:b\n\tc\nD:e\n", "A:bc\nD:e\n"},
      {"only one white space goes", "A:b\r\n  c\r\n", "A:b c\r\n"},
      {"a line end at the very end", "A:b\r\n", "A:b\r\n"},
      {"bytes that stay invalid, and NUL", std::string("A:\xFF\0b\n", 6),
       "A:\xEF\xBF\xBD\xEF\xBF\xBD"
       "b\n"},
      {"parameters up to the limit stay", "ATTENDEE" + parameters(kMaxParameters) + ":mailto:a\n",
       "ATTENDEE" + parameters(kMaxParameters) + ":mailto:a\n"},
      {"parameters past the limit go",
       "X:y\nATTENDEE" + parameters(kMaxParameters + 5000) + ":mailto:a\nZ:w\n",
       "X:y\nATTENDEE" + parameters(kMaxParameters) + ":mailto:a\nZ:w\n"},
      {"semicolons in a quoted value or the value do not count",
       "ATTENDEE;CN=\"" + std::string(300, ';') + "\":mailto:a" + std::string(300, ';') + "\n",
       "ATTENDEE;CN=\"" + std::string(300, ';') + "\":mailto:a" + std::string(300, ';') + "\n"},
      {"a quote that never closes keeps no value",
       "ATTENDEE" + parameters(kMaxParameters + 3) + ";CN=\"x;Y=1:mailto:a\n",
       "ATTENDEE" + parameters(kMaxParameters) + "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(repairText(c.in), c.out) << c.name;
}

// The library's parser is handed the text in pieces of at most 79 bytes:
// lines of every length around that, each kind of line end, and none at the
// end, must give what the library's own reader gives it.
TEST(ParseComponents, GivesWhatTheLibrarysReaderGives) {
  // SUMMARY: is 8 bytes, so length 71 makes that line exactly 79 bytes before its line end, and 69
  // to 80 straddle the piece size; the description, three times as long, spans several pieces.
  const auto text = [](std::size_t length, const std::string& end) {
    const std::string summary = "SUMMARY:" + std::string(length, 's');
    return "BEGIN:VCALENDAR" + end + "BEGIN:VEVENT" + end + "UID:u" + end + summary + end +
           "DESCRIPTION:" + std::string(3 * length, 'd') + end + "END:VEVENT" + end +
           "END:VCALENDAR" + end;
  };
  // Texts with no full calendar are included so that the cases where a parser may give no
  // component are compared too.
  std::vector<std::string> texts = {"", "\n", "BEGIN:VCALENDAR", "no calendar\n"};
  for (const std::size_t length : {1, 69, 70, 71, 72, 78, 79, 80, 160, 100000}) {
    for (const char* end : {"\r\n", "\n"}) texts.push_back(text(length, end));
    // Dropping the last newline leaves END:VCALENDAR with no line end at all.
    std::string unended = text(length, "\n");
    texts.push_back(unended.substr(0, unended.size() - 1));
  }
  using Root = std::unique_ptr<icalcomponent, decltype(&icalcomponent_free)>;
  // A null component maps to "(none)", so null on one side and a component on the other compare
  // unequal instead of dereferencing null.
  const auto render = [](icalcomponent* c) {
    return c == nullptr ? std::string("(none)") : std::string(icalcomponent_as_ical_string(c));
  };
  for (const std::string& t : texts) {
    const Root ours(parseComponents(t), icalcomponent_free);
    const Root library(icalparser_parse_string(t.c_str()), icalcomponent_free);
    // Only 200 bytes of the text are printed, since the 100000-byte cases would flood the output.
    EXPECT_EQ(render(ours.get()), render(library.get())) << t.substr(0, 200);
  }
}

// Lines ended by a lone CR, as some servers write them: a line longer than
// a piece stays whole (the library's reader puts a line break into it).
TEST(ParseComponents, ReadsLongLinesEndedByCarriageReturns) {
  // 200 bytes is more than two 79-byte pieces, so the line must be joined across pieces without a
  // lone CR ending it early.
  const std::string summary = std::string(200, 'x');
  const std::string t =
      "BEGIN:VCALENDAR\rBEGIN:VEVENT\rUID:u\rSUMMARY:" + summary + "\rEND:VEVENT\rEND:VCALENDAR\r";
  std::unique_ptr<icalcomponent, decltype(&icalcomponent_free)> root(parseComponents(t),
                                                                     icalcomponent_free);
  ASSERT_NE(root, nullptr);
  icalcomponent* event = icalcomponent_get_first_component(root.get(), ICAL_VEVENT_COMPONENT);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(std::string(icalcomponent_get_summary(event)), summary);
  EXPECT_STREQ(icalcomponent_get_uid(event), "u");
}

}  // namespace
}  // namespace calendar
