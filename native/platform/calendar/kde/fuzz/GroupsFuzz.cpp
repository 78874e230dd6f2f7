// The record of a KDE collection's groups, as the index gives it back: the
// decoder takes only what the encoder writes, so whatever it accepts is
// written again to the same bytes. Most inputs fail the checksum; each is
// also tried with its checksum made right, so that the decoder's own checks
// of the structure are reached.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "calendar/index/RecordCodec.h"
#include "calendar/kde/KdeItems.h"

#define require(condition)                                        \
  if (!(condition)) {                                             \
    std::fprintf(stderr, "oracle failed at line %d\n", __LINE__); \
    std::abort();                                                 \
  }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::string sealed(bytes);
  const std::uint64_t sum = calendar::checksum(bytes);
  sealed.append(reinterpret_cast<const char*>(&sum), sizeof sum);
  for (const std::string& candidate : {bytes, sealed}) {
    if (const auto groups = calendar::kde::decodeGroups(candidate)) {
      require(calendar::kde::encodeGroups(*groups) == candidate);
    }
  }
  return 0;
}
