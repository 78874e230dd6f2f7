/*
 * Checks how KDE's configuration and agent settings text is read into single entries, agent
 * instance lists, file-backed resources and user addresses, and how a folder's calendar files
 * merge into one text. Most tests are case tables run against a FakeHost whose environment
 * machine() fixes. That makes variable and home expansion give fixed results without touching a
 * real disk.
 */
#include "calendar/kde/KdeResources.h"

#include <gtest/gtest.h>

#include "FakeHost.h"

namespace calendar::kde {
namespace {

using sources::FakeHost;

// Every test that expands paths starts from these variables, so the expected strings below are
// written against HOME and CALS as given here.
FakeHost machine() {
  FakeHost fake;
  fake.environment = {{"HOME", "/home/ann"}, {"CALS", "/home/ann/cals"}, {"EMPTY", ""}};
  return fake;
}

// kconfigEntry takes the text, a group, a key and the host. It gives nullopt when the key is
// absent, deleted, only localised or in another group, or when its value uses an expansion the
// reader refuses, such as a command substitution or an unclosed brace.
TEST(KdeResourcesTest, KdeConfigurationEntries) {
  const FakeHost fake = machine();
  struct Case {
    const char* text;
    std::optional<std::string> path;
  };
  // In the expanded cases, $$ stands for one literal dollar and a $ with no name after it stays as
  // written. QT_DATA_HOME is not in the environment, yet it still resolves under HOME, so the
  // reader supplies it. In the escape case, \s gives a space that survives trimming, \x41 gives A,
  // \t gives a tab, and an unknown escape such as \; keeps its backslash.
  const Case cases[] = {
      {"[General]\nPath=/home/ann/cal.ics\n", "/home/ann/cal.ics"},
      // Expanded only where the key says so; an unset variable is empty.
      {"[General]\nPath[$e]=$HOME/a/${CALS}/$NOPE/x$$y\n", "/home/ann/a//home/ann/cals//x$y"},
      {"[General]\nPath=$HOME/a\n", "$HOME/a"},
      {"[General]\nPath[$e]=$QT_DATA_HOME/f.ics\n", "/home/ann/.local/share/f.ics"},
      {"[General]\nPath[$e]=$(rm -rf ~)/f.ics\n", std::nullopt},
      {"[General]\nPath[$e]=${HOME\n", std::nullopt},
      {"[General]\nPath[$e]=a$/b$\n", "a$/b$"},
      // Escapes, spacing, comments, the last value written, other groups,
      // localised and deleted keys.
      {"# c\n[General]\n  Path  =  \\s/a\\\\b\\x41\\;\\tc \n", " /a\\bA\\;\tc"},
      {"[General]\nPath=/one\nPath=/two\n", "/two"},
      {"[Other]\nPath=/other\n[General][$i]\nPath[de]=/german\n", std::nullopt},
      {"[General]\nPath=/x\nPath[$d]\n", std::nullopt},
      {"Path=/default\n[Generality]\nPath=/y\n", std::nullopt},
      {"[General]\r\nPath=/crlf\r\n", "/crlf"},
  };
  for (const auto& [text, path] : cases) {
    EXPECT_EQ(kconfigEntry(text, "General", "Path", fake.host()), path) << text;
  }
}

// settingsEntry takes no host, so nothing in a Qt settings value is expanded. It gives nullopt for
// values it does not turn into one string: an unquoted value with a comma is a list, and @Variant
// is a typed value. @@ and @String unwrap to text, and percent escapes in group and key names are
// decoded before matching. An unpaired surrogate escape still yields a value rather than nullopt.
TEST(KdeResourcesTest, QtSettingsEntries) {
  struct Case {
    const char* text;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      // As the service writes a name: quoted, with a comma and Qt's escapes
      // (code points, in UTF-16, and a hex escape ending at a non-hex byte).
      {"[Agent]\nName=\"M\\xfd Ical, x\"\n", "M\xc3\xbd Ical, x"},
      {"[Agent]\nName=\\xd83d\\xdcc5 \\x41g\n", "\xf0\x9f\x93\x85 Ag"},
      {"[Agent]\nName = plain words  \n", "plain words"},
      {"[Agent]\nName=\"a\\\"b\\\\c\\td\"\n", "a\"b\\c\td"},
      {"[Agent]\nName=@@at\n", "@at"},
      {"[Agent]\nName=@String(typed)\n", "typed"},
      {"[Agent]\nName=@Variant(\\0\\0)\n", std::nullopt},
      {"[Agent]\nName=a, b\n", std::nullopt},
      {"[Agent]\nName=\\xd800x\n", "\xef\xbf\xbdx"},
      {"[%41gent]\nN%61me=decoded\n", "decoded"},
      {"[Other]\nName=x\n", std::nullopt},
      {"; comment\n[Agent]\nName=first\nName=second\n", "second"},
  };
  for (const auto& [text, name] : cases) {
    EXPECT_EQ(settingsEntry(text, "Agent", "Name"), name) << text;
  }
  // A key asked for with a slash matches the stored key whose backslash separates the subgroup, as
  // the Instances group writes its keys.
  EXPECT_EQ(settingsEntry("[Instances]\na_0\\AgentType=t\n", "Instances", "a_0/AgentType"), "t");
}

// agentInstances keeps, in file order, each key in Instances of the form id\AgentType, whatever
// its type, maildir included. Keys without the AgentType part, and keys in other groups, are
// dropped.
TEST(KdeResourcesTest, AgentsrcListsInstances) {
  const char* agentsrc =
      "[InstanceCounters]\nakonadi_ical_resource\\InstanceCounter=2\n\n[Instances]\n"
      "akonadi_ical_resource_0\\AgentType=akonadi_ical_resource\n"
      "akonadi_icaldir_resource_0\\AgentType=akonadi_icaldir_resource\n"
      "no_type=akonadi_ical_resource\n"
      "akonadi_x\\Other=1\n"
      "akonadi_maildir_resource_0\\AgentType=akonadi_maildir_resource\n"
      "[Other]\nb\\AgentType=akonadi_ical_resource\n";
  const std::vector<Instance> expected = {
      {"akonadi_ical_resource_0", "akonadi_ical_resource"},
      {"akonadi_icaldir_resource_0", "akonadi_icaldir_resource"},
      {"akonadi_maildir_resource_0", "akonadi_maildir_resource"}};
  EXPECT_EQ(agentInstances(agentsrc), expected);
}

// fileResource gives a resource only for the ical and icaldir types with an absolute local path.
// The path is expanded where the key is marked, has "." and ".." removed, and is taken out of a
// file URL with percent escapes decoded. The fourth field is true for the folder type. The fifth
// follows ReadOnly, which accepts words such as true and on in any case.
TEST(KdeResourcesTest, FileResources) {
  const FakeHost fake = machine();
  const Instance ical{"akonadi_ical_resource_3", "akonadi_ical_resource"};
  const Instance dir{"akonadi_icaldir_resource_0", "akonadi_icaldir_resource"};
  const Instance google{"akonadi_google_resource_0", "akonadi_google_resource"};
  const std::string named = "[Agent]\nName=\"Work, mine\"\n";
  struct Case {
    Instance instance;
    std::optional<std::string> agent;
    const char* config;
    std::optional<FileResource> found;
  };
  const Case cases[] = {
      {ical, named, "[General]\nPath[$e]=$HOME/cal/./x/../work.ics\nReadOnly=true\n",
       FileResource{ical.id, "/home/ann/cal/work.ics", "Work, mine", false, true}},
      {ical, std::nullopt, "[General]\nPath=file:///home/ann/my%20cal.ics\nReadOnly=False\n",
       FileResource{ical.id, "/home/ann/my cal.ics", std::nullopt, false, false}},
      {dir, "[Agent]\nName=\n", "[General]\nPath=/home/ann/dir\nReadOnly=on\n",
       FileResource{dir.id, "/home/ann/dir", std::nullopt, true, true}},
      // Read through the service instead: a subscription, no path, another type.
      {ical, named, "[General]\nPath=http://127.0.0.1:8000/team.ics\n", std::nullopt},
      {ical, named, "[General]\nPath=relative.ics\n", std::nullopt},
      {ical, named, "[General]\nReadOnly=true\n", std::nullopt},
      {google, named, "[General]\nPath=/home/ann/cal.ics\n", std::nullopt},
  };
  for (const auto& [instance, agent, config, found] : cases) {
    // The agent settings are optional: a missing settings text and an empty Name both leave the
    // name unset.
    const auto got =
        fileResource(instance, agent ? std::optional<std::string_view>(*agent) : std::nullopt,
                     config, fake.host());
    EXPECT_EQ(got, found) << config;
  }
}

// XDG_CONFIG_HOME counts only when it is absolute; a relative value falls back to .config under
// HOME.
TEST(KdeResourcesTest, ConfigHome) {
  FakeHost fake = machine();
  EXPECT_EQ(configHome(fake.host()), "/home/ann/.config");
  fake.environment["XDG_CONFIG_HOME"] = "relative";
  EXPECT_EQ(configHome(fake.host()), "/home/ann/.config");
  fake.environment["XDG_CONFIG_HOME"] = "/xdg";
  EXPECT_EQ(configHome(fake.host()), "/xdg");
}

}  // namespace
}  // namespace calendar::kde

namespace calendar::kde {
namespace {

// folderCalendarText writes its own calendar header and joins the components of each file. A
// timezone whose TZID was already taken is dropped, events are kept whole with nested alarms, and
// text that is not a calendar is skipped.
TEST(KdeResourcesTest, AFolderIsOneCalendar) {
  const std::string zone = "BEGIN:VTIMEZONE\r\nTZID:X\r\nEND:VTIMEZONE\r\n";
  const std::string zoneAgain = "BEGIN:VTIMEZONE\r\nTZID:X\r\nX-AGAIN:1\r\nEND:VTIMEZONE\r\n";
  const auto file = [](const std::string& inside) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + inside + "END:VCALENDAR\r\n";
  };
  const std::string master =
      "BEGIN:VEVENT\r\nUID:a\r\nBEGIN:VALARM\r\nEND:VALARM\r\nEND:VEVENT\r\n";
  const std::string moved = "BEGIN:VEVENT\r\nUID:a\r\nRECURRENCE-ID:1\r\nEND:VEVENT\r\n";
  EXPECT_EQ(folderCalendarText({file(zone + master), "not a calendar", file(zoneAgain + moved)}),
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//datewise//kde//EN\r\n" + zone + master +
                moved + "END:VCALENDAR\r\n");
}

}  // namespace
}  // namespace calendar::kde

namespace calendar::kde {
namespace {

// userAddresses gives one address per line, each ending in a newline: the settings' addresses
// first, then each identity's address and its aliases. Without either text it gives "". The
// settings' own address counts only when Use Control Center Email is false; when the key is
// missing it is skipped, as if true. A trailing comma in AdditionalMails adds no empty entry. Only
// groups named Identity # with a number are identities.
TEST(KdeResourcesTest, UserAddressesFromTheCalendarSettingsAndIdentities) {
  const sources::FakeHost fake = machine();
  struct Case {
    std::optional<std::string_view> korganizerrc;
    std::optional<std::string_view> identities;
    std::string addresses;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, ""},
      // The address of the settings counts only where they do not take the
      // identity's; the further addresses always.
      {"[Personal Settings]\nUse Control Center Email=false\nuser_email=ann@example.com\n"
       "AdditionalMails=a2@example.com, a3@example.com,\n",
       std::nullopt, "ann@example.com\na2@example.com\na3@example.com\n"},
      {"[Personal Settings]\nuser_email=old@example.com\nAdditionalMails=a2@example.com\n",
       std::nullopt, "a2@example.com\n"},
      {"[Personal Settings]\nUse Control Center Email=true\nuser_email=old@example.com\n",
       std::nullopt, ""},
      // Every identity's address and aliases; other groups are not
      // identities.
      {std::nullopt,
       "[General]\nDefault Identity=123\n[Identity #0]\nEmail Address=ann@work.example\n"
       "Email Aliases=ann.b@work.example,ab@work.example\nuoid=123\n"
       "[Identity #1]\nEmail Address=ann@home.example\n"
       "[Identity #x]\nEmail Address=no@example.com\n[Identity Misc]\nEmail Address=no@x\n",
       "ann@work.example\nann.b@work.example\nab@work.example\nann@home.example\n"},
      {"[Personal Settings]\nUse Control Center Email=false\nuser_email=ann@example.com\n",
       "[Identity #0]\nEmail Address=ann@work.example\n", "ann@example.com\nann@work.example\n"},
  };
  for (const auto& [korganizerrc, identities, addresses] : cases) {
    EXPECT_EQ(userAddresses(korganizerrc, identities, fake.host()), addresses)
        << korganizerrc.value_or("-") << " / " << identities.value_or("-");
  }
}

}  // namespace
}  // namespace calendar::kde
