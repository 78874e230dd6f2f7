/*
 * Checks the path helpers the configuration readers rely on: expanding `~` and `$VARIABLE`,
 * lexical normalisation, and globbing for directories. Most cases run against people(), a FakeHost
 * whose environment, homes and directory tree are fixed in memory. One test builds real symbolic
 * links under a temporary directory to check that a `**` walk enters each directory once. Each
 * table pairs an input with its expected output, and the input is streamed into the failure
 * message so a failing row names itself.
 */
#include "calendar/sources/ConfigPaths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "FakeHost.h"

namespace calendar::sources {
namespace {

// EMPTY is set but empty, so a test can tell an unset variable (left as written) from an empty one
// (expanded to nothing); bob's home ends in a slash and root's is "/" to check how the rest of the
// path is joined on.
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
  // With HOME removed, a bare `~` falls back to homeOf with the empty user name, mapped here to
  // /var/lib/ann.
  FakeHost homeless = fake;
  homeless.environment.erase("HOME");
  homeless.homes[""] = "/var/lib/ann";
  EXPECT_EQ(expandUser("~/cal", homeless.host()), "/var/lib/ann/cal") << "from the user database";
}

TEST(ConfigPathsTest, VariablesExpandAndUnknownOnesStay) {
  const FakeHost fake = people();
  // `${CAL}work` gives "/srv/calwork" because the braces end the name, while `$CALwork` reads the
  // whole run as one unset name; an unclosed brace, empty braces, a lone `$` and a `$` before a
  // non-name character all stay as written.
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
  // Two leading slashes are kept ("//a/b") but three collapse to one; `..` above the root is
  // dropped ("/../a" gives "/a"), and a relative `..` that nothing cancels is kept ("a/../../b"
  // gives "../b").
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

// Links that lead back up the tree: `**` enters each directory once, by its
// device and inode, and a directory reached only through a link is entered
// where the walk first reaches it.
TEST(ConfigPathsTest, GlobsEnterEachDirectoryOnce) {
  namespace fs = std::filesystem;
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather than a
  // string literal.
  char made[] = "/tmp/config-paths-XXXXXX";
  ASSERT_NE(mkdtemp(made), nullptr);
  const std::string root = made;
  for (const char* dir : {"/cals/acct/work", "/cals/acct/home", "/elsewhere/shared"}) {
    fs::create_directories(root + dir);
  }
  // "here" and "again" lead to their own directories, "current" to its parent and "top" two levels
  // up; all four close loops, so none appears in the results.
  fs::create_directory_symlink(".", root + "/cals/acct/here");
  fs::create_directory_symlink(".", root + "/cals/acct/work/again");
  fs::create_directory_symlink("..", root + "/cals/acct/current");
  fs::create_directory_symlink("../..", root + "/cals/acct/home/top");
  // Both links lead to /elsewhere; "linked" comes first in byte order, so "shared" is found only
  // under it, and "zlinked" is skipped as a directory already entered.
  fs::create_directory_symlink(root + "/elsewhere", root + "/cals/linked");
  fs::create_directory_symlink(root + "/elsewhere", root + "/cals/zlinked");
  const auto env = isolatedEnv({});
  const Host host = hostOf(*env);
  using V = std::vector<std::string>;
  const std::pair<std::string, V> cases[] = {
      {"/cals/**", V{"/cals", "/cals/acct", "/cals/acct/home", "/cals/acct/work", "/cals/linked",
                     "/cals/linked/shared"}},
      {"/cals/**/shared", V{"/cals/linked/shared"}},
      {"/cals/acct/**/work", V{"/cals/acct/work"}},
  };
  for (const auto& [pattern, found] : cases) {
    // Expected paths are written relative to the temporary root, which is only known at run time.
    V expected;
    for (const std::string& path : found) expected.push_back(root + path);
    EXPECT_EQ(globDirectories(root + pattern, host), expected) << pattern;
  }
  // remove_all deletes the symbolic links themselves without following them, so /elsewhere is
  // removed once.
  fs::remove_all(root);
}

// A tree without end (a host that cannot tell directories apart, or the
// whole file system): the walk stops so many levels down, and after so many
// directories in all.
TEST(ConfigPathsTest, GlobsWalkABoundedTree) {
  FakeHost fake = people();
  Host endless = fake.host();
  endless.subdirectories = [](const std::string&) { return std::vector<std::string>{"a", "b"}; };
  endless.isDirectory = [](const std::string&) { return true; };
  const std::vector<std::string> found = globDirectories("/t/**", endless);
  EXPECT_EQ(found.size(), kMaxGlobDirectories);
  std::size_t deepest = 0;
  for (const std::string& path : found) {
    // Depth counts the slashes after the one in "/t": "/t" is depth 0 and "/t/a/b" is depth 2.
    deepest = std::max<std::size_t>(deepest, std::count(path.begin(), path.end(), '/') - 1);
  }
  EXPECT_EQ(deepest, kMaxGlobDepth);
  // The bound holds for the glob as a whole, not for each "**" in it.
  EXPECT_LE(globDirectories("/t/**/a/**", endless).size(), kMaxGlobDirectories);
}

}  // namespace
}  // namespace calendar::sources
