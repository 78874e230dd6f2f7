/*
 * Checks the small text readers of the store against tables of input and expected result. It
 * covers the access status and calendar kind words, the user's address list and its matching, and
 * the unescaping of TEXT values.
 */
#include "calendar/StoreText.h"

#include <gtest/gtest.h>

#include "testing/Codes.h"

namespace calendar {
namespace {

// Known words map to 0 through 4 after trimming white space, and a plain decimal integer with at
// most one sign is taken as it is; anything else gives -1, including a different case, extra
// words, overflow, a fraction or hex.
TEST(StoreText, ReadsAccess) {
  struct Case {
    const char* text;
    std::int64_t status;
  } cases[] = {
      {"not-determined", 0},
      {"restricted", 1},
      {"denied\n", 2},
      {"  granted \r\n", 3},
      {"write-only", 4},
      {"7", 7},
      {"-3", -3},
      {"+2", 2},
      {"", -1},
      {"Granted", -1},
      {"granted yes", -1},
      {"99999999999999999999", -1},
      {"+-1", -1},
      {"1.5", -1},
      {"0x3", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(parseAccess(c.text), c.status) << '"' << c.text << '"';
}

// Only the first line decides, so "caldav\nlocal" is 1, and an unknown word or the empty text
// gives -1.
TEST(StoreText, ReadsKind) {
  struct Case {
    const char* text;
    std::int64_t type;
  } cases[] = {
      {"local", 0}, {"caldav\n", 1}, {" exchange ", 2}, {"subscription", 3},  {"birthday", 4},
      {"12", 12},   {"google", -1},  {"", -1},          {"caldav\nlocal", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(parseKind(c.text), c.type) << '"' << c.text << '"';
}

// Lines starting with '#' and blank lines are skipped, each address is trimmed and loses a MAILTO:
// prefix of any case, and matching ignores case even outside ASCII (the upper-case Ü matches ü).
TEST(StoreText, MatchesTheUserAddresses) {
  const AddressSet me = parseMe(
      "# my addresses\n"
      "  Ann@Example.com  \n"
      "\n"
      "MAILTO:ann.work@example.org\r\n"
      "#bob@example.com\n"
      "J\xC3\x9CRGEN@example.de\n");
  struct Case {
    const char* address;
    bool isMe;
  } cases[] = {
      {"mailto:ann@example.com", true},
      {"MAILTO:ANN@EXAMPLE.COM", true},
      {"mailto:ann.work@example.org", true},
      {"mailto:j\xC3\xBCrgen@example.de", true},
      {"ann@example.com", false},  // no mailto: scheme
      {"mailto:bob@example.com", false},
      {"mailto:ann%40example.com", false},  // no percent decoding
      {"mailto: ann@example.com", false},
      {"mailto:", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isCurrentUser(c.address, me), c.isMe) << c.address;
}

TEST(StoreText, UnescapesText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a\\nb\\Nc", "a\nb\nc"},
      {"x\\, y\\; z\\\\", "x, y; z\\"},
      {"   ", "   "},
      {"odd \\q end\\", "odd \\q end\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(unescapeText(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace calendar
