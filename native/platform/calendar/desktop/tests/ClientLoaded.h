// Whether the desktop calendar service's client library (libecal) has been
// loaded into this process: a lookup that has nothing to ask the service
// must not load it.
#pragma once

#include <fstream>
#include <string>

namespace calendar {

inline bool clientLoaded() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("libecal-") != std::string::npos) return true;
  }
  return false;
}

}  // namespace calendar
