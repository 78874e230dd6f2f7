/*
 * Checks repairText against a table of inputs and the texts it must give. Folded lines are
 * rejoined, even where a fold splits a UTF-8 character, and only the one white space after a line
 * break goes. Bytes that stay invalid, and NUL, each become the replacement character. A line
 * keeps at most kMaxParameters parameters, where only semicolons outside quotes and before the
 * value count.
 */
#include "calendar/ics/ContentLines.h"

#include <gtest/gtest.h>

#include <string>

namespace calendar {
namespace {

// Builds n MEMBER parameters, each with a quoted value holding ':' and '@', so n=2 gives
// ;MEMBER="mailto:g0@x";MEMBER="mailto:g1@x".
std::string parameters(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += ";MEMBER=\"mailto:g" + std::to_string(i) + "@x\"";
  return out;
}

TEST(RepairText, UnfoldsThenRepairsThenCutsParameters) {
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
  // The case name goes into the failure message, so a mismatch shows which row broke.
  for (const auto& c : cases) EXPECT_EQ(repairText(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace calendar
