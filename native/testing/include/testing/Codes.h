// The store's codes compared with the numbers the calendar interface
// promises for them (0 local, 3 declined, ...), so that a table of cases can
// say which number it expects, and unknown codes read as what they are.
#pragma once

#include <cstdint>
#include <ostream>
#include <type_traits>

#include "calendar/CalendarStore.h"

namespace calendar {

template <typename Code>
requires std::is_enum_v<Code>
bool operator==(Code code, std::int64_t number) {
  return static_cast<std::int64_t>(code) == number;
}

template <typename Code>
requires std::is_enum_v<Code> std::ostream& operator<<(std::ostream& out, Code code) {
  return out << static_cast<std::int64_t>(code);
}

}  // namespace calendar
