// Running part of a test in a child process: to see how a process ends, or
// to run a branch as a user that permissions bind. A child reports failures
// with the usual EXPECT_* and ASSERT_* macros: they print at once, and the
// child's exit status carries whether any happened.
#pragma once

#include <ftw.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

namespace testsupport {

// Runs `body` in a forked child and returns its wait status: exit status 0
// when the body returned with no failure in the test, 1 otherwise.
inline int inChild(const std::function<void()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Root passes every permission check, and CI runs as root. The branches that
// need a refused permission run as this user instead: `nobody` (65534 when
// the system has no such entry).
struct Unprivileged {
  uid_t uid;
  gid_t gid;
};
inline Unprivileged unprivilegedUser() {
  if (const passwd* nobody = getpwnam("nobody")) return {nobody->pw_uid, nobody->pw_gid};
  return {65534, 65534};
}

namespace detail {
inline Unprivileged owner;
inline int handOver(const char* path, const struct stat*, int, FTW*) {
  return lchown(path, owner.uid, owner.gid);
}
}  // namespace detail

// Runs `body` in a child process that is not root, and says whether it
// ended without failure. Run as root, the child becomes `nobody`, and the
// files below `tree` are handed to that user first (for good: the test's own
// clean-up runs as root and removes them anyway). Run as another user, the
// child keeps that user.
inline bool asUnprivilegedUser(const std::string& tree, const std::function<void()>& body) {
  const bool root = geteuid() == 0;
  if (root) {
    detail::owner = unprivilegedUser();
    if (nftw(tree.c_str(), detail::handOver, 16, FTW_PHYS) != 0) {
      ADD_FAILURE() << "cannot hand " << tree
                    << " to an unprivileged user: " << std::strerror(errno);
      return false;
    }
  }
  const int status = inChild([&] {
    if (root) {
      const Unprivileged user = unprivilegedUser();
      if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) {
        ADD_FAILURE() << "cannot drop to uid " << user.uid << ": " << std::strerror(errno);
        return;
      }
    }
    body();
  });
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace testsupport
