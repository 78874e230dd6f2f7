// The process environment as the programs read it: a variable that is set
// but empty counts as unset everywhere.
#pragma once

#include <cstdlib>
#include <string>

namespace common {

// The value of `name`, or "" when it is unset or empty.
inline std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace common
