/*
 * Checks that posixEnv's homeOf answers from the user database: the empty name gives the current
 * user's home, and an unknown name gives nothing. Four threads asking 200 times each must always
 * get that same home.
 */
#include "calendar/Env.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace calendar {
namespace {

TEST(PosixEnv, HomesComeFromTheUserDatabaseOnAnyThread) {
  const auto env = posixEnv("");
  const passwd* self = getpwuid(getuid());
  ASSERT_NE(self, nullptr);
  const std::string name = self->pw_name;
  const std::string home = self->pw_dir;
  EXPECT_EQ(env->homeOf(""), home);
  EXPECT_EQ(env->homeOf("no-such-user-of-this-machine"), std::nullopt);
  std::vector<std::thread> readers;
  // Each thread writes only its own slot, so the counts need no lock.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Odd steps ask by the user's own name and even steps by the empty name, so both kinds of
        // lookup run at once.
        if (env->homeOf(i % 2 ? name : "") != home) ++mismatches[t];
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace calendar
