// Any bytes through the event-stream parser, with a limit and a chunking the
// input picks: every chunking gives the events that feeding the stream whole
// gives, and the parser never holds more than its bound.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "EventStream.h"

namespace {

using model::EventStream;
using model::StreamEvent;

void append(std::vector<StreamEvent>& all, std::vector<StreamEvent> more) {
  for (auto& event : more) all.push_back(std::move(event));
}

void checkHeld(const EventStream& parser, std::size_t limit) {
  if (parser.heldBytes() > 2 * limit + EventStream::strayLimit + 1) std::abort();
}

std::vector<StreamEvent> whole(const std::string& stream, std::size_t limit) {
  EventStream parser(limit);
  std::vector<StreamEvent> events = parser.feed(stream);
  checkHeld(parser, limit);
  append(events, parser.finish());
  return events;
}

std::vector<StreamEvent> chunked(const std::string& stream, std::size_t limit,
                                 const std::vector<std::size_t>& sizes) {
  EventStream parser(limit);
  std::vector<StreamEvent> events;
  std::size_t at = 0;
  for (std::size_t i = 0; at < stream.size(); ++i) {
    const std::size_t size = sizes.empty() ? 1 : sizes[i % sizes.size()];
    append(events, parser.feed(std::string_view(stream).substr(at, size)));
    checkHeld(parser, limit);
    at += size;
  }
  append(events, parser.finish());
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  // Small limits, so that the fuzzer reaches them.
  const auto limit = provider.ConsumeIntegralInRange<std::size_t>(1, 512);
  std::vector<std::size_t> sizes;
  for (int i = provider.ConsumeIntegralInRange(0, 8); i > 0; --i) {
    sizes.push_back(provider.ConsumeIntegralInRange<std::size_t>(1, 300));
  }
  const std::string stream = provider.ConsumeRemainingBytesAsString();

  const std::vector<StreamEvent> expected = whole(stream, limit);
  // Nothing follows an overflow, and nothing longer than the limit comes out.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (expected[i].kind == StreamEvent::Kind::overflow && i + 1 != expected.size()) std::abort();
    if (expected[i].text.size() > limit) std::abort();
  }
  if (chunked(stream, limit, {}) != expected) std::abort();
  if (chunked(stream, limit, sizes) != expected) std::abort();
  return 0;
}
