// Snapshots of any bytes, separated by 0x00, through the streaming delta
// rule: no delta is empty, each is a suffix of its snapshot, and when every
// snapshot extends the one before, the deltas add up to the last one. Being
// told how much of the sent text a snapshot kept changes no delta.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "StreamDelta.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string sent;
  std::string joined;
  std::string previous;
  bool extending = true;
  for (std::size_t start = 0; start <= input.size();) {
    std::size_t end = std::min(input.find('\0', start), input.size());
    std::string current(input.substr(start, end - start));
    extending = extending && current.starts_with(previous);
    const std::size_t shared = current.starts_with(sent) ? sent.size() : 0;
    const auto told = lexonaut::streamDelta(sent, current, shared);
    const auto untold = lexonaut::streamDelta(sent, current);
    if (told != untold) std::abort();
    if (auto delta = untold) {
      if (delta->empty() || !current.ends_with(*delta)) std::abort();
      joined.append(*delta);
      sent = current;
    }
    previous = current;
    start = end + 1;
  }
  if (extending && joined != previous) std::abort();
  return 0;
}
