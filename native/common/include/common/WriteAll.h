// Writing a whole buffer to a descriptor. One write(2) in the normal case;
// should a pipe take the bytes in parts, or a signal interrupt the call, it
// goes on where it stopped.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace common {

// False when the descriptor refused the bytes (errno says why); what was
// written by then stays written.
inline bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace common
