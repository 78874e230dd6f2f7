/*
 * Tests EventStream, the parser of server-sent events. Each stream must give the same events
 * whatever sizes of pieces it arrives in. Stray text is kept for descriptions, and the memory held
 * stays bounded by the limit.
 */
#include "EventStream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace model {
namespace {

using Kind = StreamEvent::Kind;
using Events = std::vector<StreamEvent>;

// The events of `stream` fed in pieces of `size` bytes, then its end.
Events parse(const std::string& stream, std::size_t size, std::size_t limit) {
  // Each piece is a substr of at most size bytes; the last one may be shorter.
  EventStream parser(limit);
  Events events;
  for (std::size_t at = 0; at < stream.size(); at += size) {
    for (auto& event : parser.feed(std::string_view(stream).substr(at, size))) {
      events.push_back(std::move(event));
    }
  }
  // finish() delivers an event left without its blank line, or a line left without its line end.
  for (auto& event : parser.finish()) events.push_back(std::move(event));
  return events;
}

std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(EventStream, EventsAreTheSameInAnyChunking) {
  struct Case {
    const char* name;
    std::string stream;
    Events expected;
    // 64 bytes is small enough that the limit cases stay short.
    std::size_t limit = 64;
  } cases[] = {
      {"two events", "data: a\n\ndata: b\ndata: c\n\n", {{Kind::data, "a"}, {Kind::data, "b\nc"}}},
      {"fields, comments and CRLF",
       ": keep-alive\r\nevent: x\r\nid: 7\r\nretry: 1\r\ndata:no space\r\n\r\n",
       {{Kind::data, "no space"}}},
      {"blank lines alone", "\n\n\r\n", {}},
      {"error line",
       "data: a\n\nerror: {\"message\":\"ctx\"}\n\ndata: [DONE]\n\n",
       {{Kind::data, "a"}, {Kind::error, "{\"message\":\"ctx\"}"}, {Kind::data, "[DONE]"}}},
      {"unterminated at the end", "data: a\n\ndata: b", {{Kind::data, "a"}, {Kind::data, "b"}}},
      {"event without its blank line", "data: a\n", {{Kind::data, "a"}}},
      {"line at the limit",
       "data: " + std::string(58, 'x') + "\n\n",
       {{Kind::data, std::string(58, 'x')}}},
      {"line past the limit",
       "data: a\n\ndata: " + std::string(59, 'x') + "\n\ndata: b\n\n",
       {{Kind::data, "a"}, {Kind::overflow, ""}}},
      {"unended line past the limit",
       "data: a\n\n" + std::string(100, 'x'),
       {{Kind::data, "a"}, {Kind::overflow, ""}}},
      {"data lines past the limit without a blank line",
       repeated("data: 0123456789\n", 20),
       {{Kind::overflow, ""}}},
  };
  for (const auto& c : cases) {
    // Pieces of 1, 2 and 7 bytes cut lines and CRLF pairs at every position, and the last size
    // delivers the whole stream in one piece.
    for (std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{7}, c.stream.size() + 1}) {
      EXPECT_EQ(parse(c.stream, size, c.limit), c.expected) << c.name << ", pieces of " << size;
    }
  }
}

TEST(EventStream, KeepsStrayTextForTheDescription) {
  EventStream parser;
  // Lines before the first event, which are not fields, are kept verbatim with their line ends.
  EXPECT_TRUE(parser.feed("<html>\n<body>gateway timeout</body>\ndata: a\n\n").size() == 1);
  EXPECT_EQ(parser.stray(), "<html>\n<body>gateway timeout</body>\n");
}

// What a server sends without a line feed or a blank line costs no more than
// the limit: 64 MiB in pieces of 64 KiB, against a limit of 1 MiB.
TEST(EventStream, HoldsNoMoreThanTheLimit) {
  const std::size_t limit = 1024 * 1024;
  const std::string piece(64 * 1024, 'x');
  const std::string dataLine = "data: " + std::string(1000, 'y') + "\n";
  std::string dataPiece;
  while (dataPiece.size() < 64 * 1024) dataPiece += dataLine;
  for (const std::string* chunk : std::vector<const std::string*>{&piece, &dataPiece}) {
    EventStream parser(limit);
    Events events;
    for (int i = 0; i < 1024; ++i) {
      for (auto& event : parser.feed(*chunk)) events.push_back(std::move(event));
      // The bound is checked after every piece, not only at the end.
      ASSERT_LE(parser.heldBytes(), 2 * limit + EventStream::strayLimit);
    }
    // Both kinds of input give exactly one overflow event, never any data.
    EXPECT_EQ(events, (Events{{Kind::overflow, ""}}));
  }
}

}  // namespace
}  // namespace model
