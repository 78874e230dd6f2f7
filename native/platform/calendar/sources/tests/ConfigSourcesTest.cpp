/*
 * Checks the readers of khal's and vdirsyncer's configurations, where each looks for its file, and
 * the parsing of the store's sources file. The pure readers run against machine(), a FakeHost with
 * a home, a CALS variable and a small tree of calendar directories. The last test writes real
 * files under a temporary directory and reads them through readKhalCollections and
 * readVdirsyncerCollections. Collections are compared whole (path, name, extension and birthdays
 * flag), so each case also fixes the order the readers return them in.
 */
#include "calendar/sources/ConfigSources.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "FakeHost.h"

namespace calendar::sources {
namespace {

// The tree holds hidden directories (.cache, .git) that discovery must pass over, two nested
// calendars under home so `**` has deeper matches to prefer, and sync/google and sync/single for
// vdirsyncer's two ways of naming collections.
FakeHost machine() {
  FakeHost fake;
  fake.environment = {{"HOME", "/home/ann"}, {"CALS", "/home/ann/.calendars"}};
  for (const char* dir :
       {"/home/ann/.calendars/work", "/home/ann/.calendars/home/family",
        "/home/ann/.calendars/home/chores", "/home/ann/.calendars/.cache/x",
        "/home/ann/.contacts/default", "/home/ann/sync/google/work", "/home/ann/sync/google/.git",
        "/home/ann/sync/google/holidays", "/home/ann/sync/single"}) {
    fake.mkdirs(dir);
  }
  return fake;
}

// An ordinary calendar: ".ics" files and no birthdays.
Collection ics(std::string path, std::string name) { return {path, name, ".ics", false}; }

TEST(ConfigSourcesTest, KhalNamesItsCalendarsInItsOrder) {
  const FakeHost fake = machine();
  using V = std::vector<Collection>;
  const std::pair<const char*, V> cases[] = {
      {"[calendars]\n[[work]]\npath = ~/.calendars/work\n[[home]]\npath = $CALS/home/family\n"
       "type = calendar\n",
       V{ics("/home/ann/.calendars/work", "work"),
         ics("/home/ann/.calendars/home/family", "home")}},
      // Quoting, comments, spacing, and the sections around [calendars].
      {"# khal\n[default]\ndefault_calendar = work\n[calendars]\n  [[ 'work' ]]  # mine\n"
       "  path = \"~/.calendars/work\"  # synced\n  color = dark green\n[locale]\npath = /x\n",
       V{ics("/home/ann/.calendars/work", "work")}},
      // discover: the deepest directories the glob meets.
      {"[calendars]\n[[all]]\npath = ~/.calendars/**\ntype = discover\n",
       V{ics("/home/ann/.calendars/home/chores", "chores"),
         ics("/home/ann/.calendars/home/family", "family"),
         ics("/home/ann/.calendars/work", "work")}},
      {"[calendars]\n[[h]]\npath = ~/.calendars/*/\ntype = discover\n",
       V{ics("/home/ann/.calendars/home", "home"), ics("/home/ann/.calendars/work", "work")}},
      {"[calendars]\n[[bdays]]\npath = ~/.contacts/default\ntype = birthdays\n",
       V{{"/home/ann/.contacts/default", "bdays", ".vcf", true}}},
      // Without a usable path, or of a type khal does not have: passed over.
      {"[calendars]\n[[a]]\ntype = calendar\n[[b]]\npath = \n[[c]]\npath = /x, /y\n"
       "[[d]]\npath = /d\ntype = nonsense\n[[e]]\npath = 'unclosed\n[[f]]\npath = /f\n",
       V{ics("/f", "f")}},
      // A path that stays relative (an unset variable, an unknown user):
      // passed over, not read from wherever datewise was started.
      {"[calendars]\n[[a]]\npath = $UNSET/cal\n[[b]]\npath = cal\n[[c]]\npath = ~nobody/cal\n"
       "[[d]]\npath = notes\ntype = discover\n",
       V{}},
      // Keys of a deeper section are not the calendar's.
      {"[calendars]\n[[a]]\n[[[sub]]]\npath = /nested\n", V{}},
      {"[[a]]\npath = /outside\n", V{}},
      {"", V{}},
  };
  // Sizes and then elements are compared up to the shorter list, so a missing or extra collection
  // still shows where the first mismatch lies.
  for (const auto& [config, found] : cases) {
    const V got = khalCollections(config, fake.host());
    EXPECT_EQ(got.size(), found.size()) << config;
    for (std::size_t i = 0; i < std::min(got.size(), found.size()); ++i) {
      EXPECT_EQ(got[i], found[i]) << config << "\n#" << i << ": " << got[i].path;
    }
  }
}

// Expected walk: google_local has a pair with collections, so its non-hidden subdirectories
// holidays and work are listed; google_remote is not a filesystem storage. Pair single has
// `collections = null`, so single_local is its own path, "~/sync//single" normalised; a `Type :`
// line still counts. contacts has no pair and lists default with ".vcf". broken's unquoted path is
// not JSON, relative's path stays relative, and nofileext has no fileext, so all three are passed
// over.
TEST(ConfigSourcesTest, VdirsyncerNamesTheCollectionsOfItsFilesystemStorages) {
  const FakeHost fake = machine();
  const std::string config = R"([general]
status_path = "~/.vdirsyncer/status/"

[pair google]
a = "google_local"
b = "google_remote"
collections = ["from a", "from b"]

[storage google_local]
type = "filesystem"
path = "~/sync/google/"
fileext = ".ics"

[storage google_remote]
type = "caldav"
url = "https://example.com/"

[pair single]
a = "single_local"
b = "single_remote"
collections = null

; a file of its own
[storage single_local]
Type : "filesystem"
path = "~/sync//single"
fileext = ".ics"

[storage contacts]
type = "filesystem"
path = "~/.contacts"
fileext = ".vcf"

[storage broken]
type = "filesystem"
path = ~/unquoted
fileext = ".ics"

[pair relative]
a = "relative"
b = "remote"
collections = null

[storage relative]
type = "filesystem"
path = "sync/google"
fileext = ".ics"

[storage nofileext]
type = "filesystem"
path = "~/sync/google"
)";
  const std::vector<Collection> expected = {
      {"/home/ann/sync/google/holidays", "google_local/holidays", ".ics", false},
      {"/home/ann/sync/google/work", "google_local/work", ".ics", false},
      {"/home/ann/sync/single", "single_local", ".ics", false},
      {"/home/ann/.contacts/default", "contacts/default", ".vcf", false},
  };
  EXPECT_EQ(vdirsyncerCollections(config, fake.host()), expected);
  // A value may continue on indented lines, as JSON lets it.
  EXPECT_EQ(vdirsyncerCollections("[storage s]\ntype = \"filesystem\"\npath =\n  \"/home/ann/sync/"
                                  "single\"\nfileext = \".ics\"\n[pair p]\na = \"s\"\n"
                                  "collections =\n  null\n",
                                  fake.host()),
            (std::vector<Collection>{{"/home/ann/sync/single", "s", ".ics", false}}));
}

TEST(ConfigSourcesTest, ConfigurationsAreLookedForWhereTheProgramsLook) {
  FakeHost fake = machine();
  using V = std::vector<std::string>;
  // With XDG_CONFIG_HOME unset, khal has one candidate under ~/.config, while vdirsyncer also
  // tries ~/.vdirsyncer.
  EXPECT_EQ(khalConfigCandidates(fake.host()), V{"/home/ann/.config/khal/config"});
  EXPECT_EQ(vdirsyncerConfigCandidates(fake.host()),
            (V{"/home/ann/.config/vdirsyncer/config", "/home/ann/.vdirsyncer/config"}));
  // A relative XDG_CONFIG_HOME is not used, so the list is the same as with none.
  fake.environment["XDG_CONFIG_HOME"] = "relative/is/ignored";
  EXPECT_EQ(khalConfigCandidates(fake.host()), V{"/home/ann/.config/khal/config"});
  fake.environment["XDG_CONFIG_HOME"] = "/xdg";
  EXPECT_EQ(khalConfigCandidates(fake.host()),
            (V{"/xdg/khal/config", "/home/ann/.config/khal/config"}));
  // For vdirsyncer the absolute XDG directory replaces ~/.config instead of coming before it, so
  // there are still two candidates.
  EXPECT_EQ(vdirsyncerConfigCandidates(fake.host()),
            (V{"/xdg/vdirsyncer/config", "/home/ann/.vdirsyncer/config"}));
  // When set, VDIRSYNCER_CONFIG is the only candidate.
  fake.environment["VDIRSYNCER_CONFIG"] = "/etc/vds";
  EXPECT_EQ(vdirsyncerConfigCandidates(fake.host()), V{"/etc/vds"});
}

TEST(ConfigSourcesTest, TheSourcesFileNamesTheKindsToRead) {
  // No file means every kind, but an empty file means none. Spaces and a trailing "\r" are
  // trimmed, a final line without a newline still counts, and matching is case-sensitive and on
  // the whole line, so "Desktop" and "links and more" add nothing.
  const std::pair<std::optional<std::string_view>, SourceKinds> cases[] = {
      {std::nullopt, {true, true, true, true, true, true}},
      {"", {false, false, false, false, false, false}},
      {"links\n  khal \r\n# desktop\nvdirsyncer", {true, false, true, true, false, false}},
      {"desktop\nDesktop\nlinks and more\n", {false, true, false, false, false, false}},
      {"thunderbird\n", {false, false, false, false, true, false}},
      {"kde\n", {false, false, false, false, false, true}},
  };
  for (const auto& [text, kinds] : cases) {
    EXPECT_EQ(parseSourceKinds(text), kinds) << text.value_or("(no file)");
  }
}

TEST(ConfigSourcesTest, TheRealFilesAreReadWhereTheEnvironmentSays) {
  char dir[] = "/tmp/config-sources-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string root = dir;
  // cal/a is the only subdirectory, so the vdirsyncer storage, which no pair syncs, yields one
  // collection named "s/a" at the same path khal's calendar names.
  mkdir((root + "/khal").c_str(), 0755);
  mkdir((root + "/cal").c_str(), 0755);
  mkdir((root + "/cal/a").c_str(), 0755);
  // Larger than any real one, but khal reads it.
  std::ofstream(root + "/khal/config")
      << "# " << std::string(3 << 20, '#') << "\n[calendars]\n[[a]]\npath = " << root << "/cal/a\n";
  std::ofstream(root + "/vds") << "[storage s]\ntype = \"filesystem\"\npath = \"" << root
                               << "/cal\"\nfileext = \".ics\"\n";
  // XDG_CONFIG_HOME is the temporary root, so khal's first candidate is the config written under
  // root/khal.
  const auto env = isolatedEnv({{"XDG_CONFIG_HOME", root}, {"VDIRSYNCER_CONFIG", root + "/vds"}});
  const Host host = hostOf(*env);
  EXPECT_EQ(readKhalCollections(host),
            (std::vector<Collection>{{root + "/cal/a", "a", ".ics", false}}));
  EXPECT_EQ(readVdirsyncerCollections(host),
            (std::vector<Collection>{{root + "/cal/a", "s/a", ".ics", false}}));
  // VDIRSYNCER_CONFIG names a file that does not exist; as the sole candidate it leaves nothing to
  // fall back to, so no collections are read.
  const auto missing = isolatedEnv({{"VDIRSYNCER_CONFIG", root + "/missing"}});
  EXPECT_TRUE(readVdirsyncerCollections(hostOf(*missing)).empty());
  std::system(("rm -rf '" + root + "'").c_str());
}

}  // namespace
}  // namespace calendar::sources
