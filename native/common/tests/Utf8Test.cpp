/*
 * Checks repairUtf8 and isValidUtf8 against a table of inputs and their repaired forms, then
 * checks how NUL bytes fare under both Nul modes. Each table case is run again behind 21 ASCII
 * bytes, so the eight-byte scan runs before reaching the case's own bytes.
 */
#include "common/Utf8.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(Utf8, RepairsEachIllFormedPieceOnce) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFFz", "a\xEF\xBF\xBDz"},
      {"\xC3", "\xEF\xBF\xBD"},                                  // truncated at the end
      {"\xE2\x82z", "\xEF\xBF\xBDz"},                            // one replacement per subpart
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xF4\x90\x80\x80", std::string(4, '?')},                 // beyond U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (auto& c : cases) {
    // After F4, only 80 to 8F may follow, so each of these four bytes is replaced on its own.
    if (c.out == std::string(4, '?')) {
      c.out.clear();
      for (int i = 0; i < 4; ++i) c.out += "\xEF\xBF\xBD";
    }
    EXPECT_EQ(repairUtf8(c.in), c.out) << c.in;
    EXPECT_TRUE(isValidUtf8(repairUtf8(c.in))) << c.in;
    // Input counts as valid exactly when repair leaves it unchanged.
    EXPECT_EQ(isValidUtf8(c.in), c.in == c.out) << c.in;
    // Long ASCII runs take the fast path; the bytes after them still count.
    const std::string padded = std::string(21, 'x') + c.in;
    EXPECT_EQ(repairUtf8(padded), std::string(21, 'x') + c.out) << c.in;
  }
}

TEST(Utf8, NulIsKeptOrReplacedAsAsked) {
  const std::string text("a\0b", 3);
  EXPECT_EQ(repairUtf8(text), text);
  EXPECT_TRUE(isValidUtf8(text));
  EXPECT_EQ(repairUtf8(text, Nul::replace),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_FALSE(isValidUtf8(text, Nul::replace));
  // Forty NUL bytes become forty three-byte replacements, 120 bytes in all.
  EXPECT_EQ(repairUtf8(std::string(40, '\0'), Nul::replace).size(), 40u * 3);
}

}  // namespace
}  // namespace common
