// Two oracles for the digests the index keeps. Read as a calendar file, the
// input's digest must be the same whether the file is parsed a component at
// a time or whole, and survive encoding and decoding byte for byte and give
// the same answers as before, also to a run that never read the file. Read
// as stored bytes, the input either decodes to a digest that encodes back to
// exactly those bytes, or is refused; what decodes can be answered from
// without harm.
#include <libical/ical.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "calendar/StoreText.h"
#include "calendar/ics/WindowAnswer.h"
#include "calendar/ics/fuzz/FuzzSupport.h"
#include "calendar/index/RecordCodec.h"

namespace {

const double kWindows[][2] = {{1735689600, 1736294400},   // a week of January 2025
                              {1704067200, 1798761600}};  // 2024 to 2027

std::vector<calendar::Event> answers(const calendar::FileDigest& digest, calendar::ZoneCache& zones,
                                     const calendar::FileContext& context) {
  std::vector<calendar::Event> events;
  for (const auto& w : kWindows) {
    calendar::appendDigestEvents(digest, context, w[0], w[1], zones, events);
  }
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  calendar::ZoneCache& zones = calendar::fuzz::setUp("Europe/Berlin");
  const calendar::AddressSet& me = calendar::fuzz::me();
  calendar::FileContext context;
  context.itemPath = "fuzz/f.ics";
  context.me = &me;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::string text = calendar::repairText(std::string(bytes));
  const calendar::FileDigest digest = calendar::digestFile(text, zones);
  const std::string encoded = calendar::encodeDigest(digest);
  // Parsed a component at a time, the file says what it says parsed whole.
  check(calendar::encodeDigest(calendar::digestFileWhole(text, zones)) == encoded);
  const auto decoded = calendar::decodeDigest(encoded);
  check(decoded.has_value());
  check(calendar::encodeDigest(*decoded) == encoded);
  // A later run reads the zones back from the digest alone: answer with a
  // cache of its own.
  calendar::ZoneCache later;
  check(answers(*decoded, later, context) == answers(digest, zones, context));
  zones.limitSize();

  if (const auto stored = calendar::decodeDigest(bytes)) {
    check(calendar::encodeDigest(*stored) == bytes);
    answers(*stored, zones, context);
    zones.limitSize();
  }
  return 0;
}
