// Reads bytes as a shared library the loader is asked to load. Oracle: a
// file that fits still fits with bytes added after it (nothing it describes
// can move past its end), and one that does not fit never fits with bytes
// taken off its end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "calendar/Plugins.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const bool fits = calendar::elfFileFits(bytes);
  if (fits && !calendar::elfFileFits(std::string(bytes) + std::string(64, '\0'))) std::abort();
  if (!fits && size > 0 && calendar::elfFileFits(bytes.substr(0, size - 1))) std::abort();
  return 0;
}
