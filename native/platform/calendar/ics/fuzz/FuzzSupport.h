// What the calendar layer's fuzz targets share: an oracle check that names
// the line of the broken promise, and the process-wide objects a target
// reads files with, set up once and never destroyed.
#pragma once

#include <libical/ical.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>

#include "calendar/StoreText.h"
#include "calendar/ics/ZoneCache.h"

namespace calendar::fuzz {

[[noreturn]] inline void fail(int line) {
  std::fprintf(stderr, "oracle failed at line %d\n", line);
  std::abort();
}

// The zone cache every input shares, with the library told never to abort
// on an error in a file; `zone`, when given, is the process's zone from then
// on.
inline ZoneCache& setUp(const char* zone = nullptr) {
  static ZoneCache& zones = *[zone] {
    if (zone != nullptr) setenv("TZ", zone, 1);
    icalerror_set_errors_are_fatal(0);
    return new ZoneCache();
  }();
  return zones;
}

// The user's own address in every target that reads participants.
inline const AddressSet& me() {
  static const AddressSet& addresses = *new AddressSet{"me@example.com"};
  return addresses;
}

}  // namespace calendar::fuzz

#define check(ok) ((ok) ? (void)0 : calendar::fuzz::fail(__LINE__))
