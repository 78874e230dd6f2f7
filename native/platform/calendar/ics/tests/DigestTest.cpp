#include "calendar/ics/Digest.h"

#include <gtest/gtest.h>

#include "testing/StoreFixture.h"

namespace calendar {
namespace {

// A file that nests as it should is read from its scan, one that does not
// from the library's tree of it: an attendee's words mean the same either
// way.
TEST(Digest, ParticipantsReadAlikeWhetherOrNotTheFileNests) {
  const char* const parameters[] = {
      "",
      ";CUTYPE=ROOM;PARTSTAT=ACCEPTED",
      ";CUTYPE=room;PARTSTAT=declined",
      ";CUTYPE=\"GROUP\";PARTSTAT=\"TENTATIVE\"",
      ";CUTYPE=UNKNOWN;PARTSTAT=IN-PROCESS",
      ";CUTYPE=RESOURCE;PARTSTAT=INPROCESS",
      ";CUTYPE=X-ROBOT;PARTSTAT=X-MAYBE",
      ";CUTYPE=INDIVIDUAL;PARTSTAT=NEEDS-ACTION;CN=\"Doe, Jane\"",
      ";PARTSTAT=COMPLETED;CN=Room 1;PARTSTAT=DECLINED",
      ";CUTYPE=;PARTSTAT=DELEGATED",
  };
  for (const char* params : parameters) {
    const std::string event =
        vevent(std::string("UID:a\nDTSTART:20250601T100000Z\nATTENDEE") + params +
               ":mailto:a@example.com\nORGANIZER" + params + ":mailto:o@example.com\n");
    const std::string regular = ics(event);
    // An END that closes what is not open makes the file irregular.
    const std::string irregular = ics(event + "END:VTODO\n");
    ASSERT_FALSE(scanIcs(regular).irregular);
    ASSERT_TRUE(scanIcs(irregular).irregular);
    ZoneCache zones;
    const FileDigest fromScan = digestFile(regular, zones);
    const FileDigest fromTree = digestFile(irregular, zones);
    ASSERT_EQ(fromScan.events.size(), 1u) << params;
    ASSERT_EQ(fromTree.events.size(), 1u) << params;
    const Event& a = fromScan.events[0].base;
    const Event& b = fromTree.events[0].base;
    ASSERT_TRUE(a.attendees && b.attendees && a.organizer && b.organizer) << params;
    for (const auto& [x, y] :
         {std::pair{(*a.attendees)[0], (*b.attendees)[0]}, std::pair{*a.organizer, *b.organizer}}) {
      EXPECT_EQ(x.participantType, y.participantType) << params;
      EXPECT_EQ(x.participantStatus, y.participantStatus) << params;
      EXPECT_EQ(x.name, y.name) << params;
      EXPECT_EQ(x.url, y.url) << params;
    }
  }
}

}  // namespace
}  // namespace calendar
