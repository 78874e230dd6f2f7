// Reads bytes as the bus daemon's replies. Oracle: a message read from the
// front of the input reads the same from exactly its own bytes, a prefix of
// them is never complete, and its body, read as strings, yields strings that
// fit in it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "calendar/bus/SessionBus.h"

using calendar::bus::Frame;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const Frame frame = calendar::bus::readMessage(bytes);
  if (frame.status != Frame::complete) return 0;
  if (frame.size > size || frame.size < 16) std::abort();
  const Frame alone = calendar::bus::readMessage(bytes.substr(0, frame.size));
  if (alone.status != Frame::complete || alone.size != frame.size ||
      alone.message.body != frame.message.body) {
    std::abort();
  }
  if (calendar::bus::readMessage(bytes.substr(0, frame.size - 1)).status == Frame::complete) {
    std::abort();
  }
  if (const auto strings = calendar::bus::readStrings(frame.message)) {
    std::size_t total = 0;
    for (const auto& s : *strings) total += s.size() + 5;
    if (total > frame.message.body.size()) std::abort();
  }
  return 0;
}
