#include "calendar/sources/ConfigPaths.h"

#include <gtest/gtest.h>

#include "FakeHost.h"

namespace calendar::sources {
namespace {

FakeHost people() {
  FakeHost fake;
  fake.environment = {{"HOME", "/home/ann"}, {"CAL", "/srv/cal"}, {"EMPTY", ""}};
  fake.homes = {{"bob", "/home/bob/"}, {"root", "/"}};
  return fake;
}

TEST(ConfigPathsTest, HomesExpandAsPythonExpandsThem) {
  const FakeHost fake = people();
  const std::pair<const char*, const char*> cases[] = {
      {"~", "/home/ann"},
      {"~/cal", "/home/ann/cal"},
      {"~bob/cal", "/home/bob/cal"},  // the trailing slash of a home goes
      {"~root/cal", "/cal"},
      {"~root", "/"},
      {"~nobody/cal", "~nobody/cal"},  // no such user: as written
      {"/x/~/y", "/x/~/y"},
      {"", ""},
  };
  for (const auto& [path, expanded] : cases) {
    EXPECT_EQ(expandUser(path, fake.host()), expanded) << path;
  }
  FakeHost homeless = fake;
  homeless.environment.erase("HOME");
  homeless.homes[""] = "/var/lib/ann";
  EXPECT_EQ(expandUser("~/cal", homeless.host()), "/var/lib/ann/cal") << "from the user database";
}

TEST(ConfigPathsTest, VariablesExpandAndUnknownOnesStay) {
  const FakeHost fake = people();
  const std::pair<const char*, const char*> cases[] = {
      {"$CAL/work", "/srv/cal/work"},
      {"${CAL}work", "/srv/calwork"},
      {"$CALwork", "$CALwork"},  // another, unset, name
      {"$EMPTY/x", "/x"},
      {"$UNSET/x", "$UNSET/x"},
      {"${UNSET}", "${UNSET}"},
      {"${}", "${}"},
      {"${CAL", "${CAL"},
      {"$", "$"},
      {"a$-b", "a$-b"},
      {"$HOME$CAL", "/home/ann/srv/cal"},
  };
  for (const auto& [path, expanded] : cases) {
    EXPECT_EQ(expandVariables(path, fake.host()), expanded) << path;
  }
}

TEST(ConfigPathsTest, PathsNormaliseLexically) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a//b/./c/", "/a/b/c"},
      {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},
      {"a/../../b", "../b"},
      {"", "."},
      {"./", "."},
      {"//a/b", "//a/b"},
      {"///a", "/a"},
      {"../../a", "../../a"},
  };
  for (const auto& [path, normal] : cases) EXPECT_EQ(normalizePath(path), normal) << path;
}

TEST(ConfigPathsTest, GlobsFindDirectoriesAsPythonsGlobDoes) {
  FakeHost fake = people();
  for (const char* dir :
       {"/cal/work/main", "/cal/work/.git", "/cal/home", "/cal/.hidden/x", "/cal/ha", "/other/z"}) {
    fake.mkdirs(dir);
  }
  using V = std::vector<std::string>;
  const std::pair<const char*, V> cases[] = {
      {"/cal/*", V{"/cal/ha", "/cal/home", "/cal/work"}},
      {"/cal/h?", V{"/cal/ha"}},
      {"/cal/[hw]*/", V{"/cal/ha", "/cal/home", "/cal/work"}},
      {"/cal/.*", V{"/cal/.hidden"}},
      {"/cal/**", V{"/cal", "/cal/ha", "/cal/home", "/cal/work", "/cal/work/main"}},
      {"/cal/**/main", V{"/cal/work/main"}},
      {"/cal/*/.git", V{"/cal/work/.git"}},  // a literal name may be hidden
      {"/cal/work", V{"/cal/work"}},
      {"/cal/nothing", V{}},
      {"/cal/../other/*", V{"/cal/../other/z"}},
      {"/*/work", V{"/cal/work"}},
      {"", V{}},
  };
  for (const auto& [pattern, found] : cases) {
    EXPECT_EQ(globDirectories(pattern, fake.host()), found) << pattern;
  }
}

}  // namespace
}  // namespace calendar::sources
