/*
 * Tests how the store asks a person for calendar access. A `prompt` script in the store directory
 * is run, and its exit status becomes the answer written to the `access` file. The completion
 * reports that answer once, on a thread other than the caller's. Each case writes `access` and
 * `prompt`, calls request(), and then checks the outcome, that nothing reached the test's standard
 * streams, and that no other files were left in the store. The `detached` initializer runs first,
 * so no display or terminal is there to ask instead.
 */
#include "calendar/store/AccessRequest.h"

#include <dirent.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "testing/StoreFixture.h"

namespace calendar {
namespace {

// The dialog and the terminal must find nobody to ask: no display, and no
// controlling terminal (a new session; a process group leader cannot start
// one, so the tests then run in a child).
const bool detached = [] {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  // setsid fails for a process group leader. In that case the parent waits for a forked child,
  // which is not a leader and can start its own session. The parent then exits with the child's
  // status, so the run's result is the child's.
  if (setsid() >= 0) return true;
  const pid_t pid = fork();
  if (pid > 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }
  return setsid() >= 0;
}();

class AccessRequest : public StoreFixture {
 protected:
  void prompt(const std::string& script, mode_t mode) {
    // The two echoes make every prompt write on both streams, and every case expects that output
    // never to reach the test's own descriptors.
    write("prompt", "#!/bin/sh\necho on stdout\necho on stderr >&2\n" + script);
    ASSERT_EQ(chmod((root() + "/prompt").c_str(), mode), 0);
  }

  // calls counts how often the completion ran, granted holds the last value it received, ownThread
  // records whether it ran off the calling thread, and status is authorizationStatus afterwards.
  struct Outcome {
    int calls = 0;
    bool granted = false;
    bool ownThread = false;
    std::int64_t status = 0;
  };

  // Requests access and waits for the completion.
  Outcome request() {
    auto store = openIcsCalendarStore(env(), root(), "");
    Outcome outcome;
    std::atomic<int> calls{0};
    std::promise<void> done;
    const auto caller = std::this_thread::get_id();
    // The completion holds a token; once the request has let go of the
    // completion, no further call can come.
    auto token = std::make_shared<int>(0);
    // The local token is dropped below, which leaves the completion's captured copy as the last
    // owner. So held expires only once the request has destroyed the completion.
    const std::weak_ptr<int> held = token;
    store->requestFullAccessToEvents([&, token](bool granted, std::optional<std::string>) {
      outcome.granted = granted;
      outcome.ownThread = std::this_thread::get_id() != caller;
      // Only the first call sets the promise, because a second set_value would throw; the counter
      // still records every call for the calls == 1 check.
      if (calls.fetch_add(1) == 0) done.set_value();
    });
    token.reset();
    EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // Polls up to 2000 times 10 ms, 20 s in all, for the completion to be released after it has
    // run.
    for (int i = 0; i < 2000 && !held.expired(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(held.expired()) << "the request never let go of its completion";
    outcome.calls = calls.load();
    outcome.status = store->authorizationStatus();
    return outcome;
  }

  std::vector<std::string> files() {
    std::vector<std::string> names;
    DIR* dir = opendir(root().c_str());
    while (const dirent* e = readdir(dir)) {
      // Drops "." and ".." (and any two-character name starting with a dot), so the comparison
      // sees the store's own entries.
      if (e->d_name[0] != '.' || std::string(e->d_name).size() > 2) names.push_back(e->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(AccessRequest, RecordsThePromptsAnswer) {
  ASSERT_TRUE(detached);
  struct Case {
    const char* name;
    std::string script;
    mode_t mode;
    std::int64_t status;  // afterwards; the store starts with "not-determined"
    bool granted;
  } cases[] = {
      {"yes", "exit 0\n", 0700, 3, true},
      {"no", "exit 1\n", 0755, 2, false},
      {"no answer", "exit 3\n", 0700, 0, false},
      {"killed", "kill -9 $$\n", 0700, 0, false},
      {"reads nothing from stdin", "read line && exit 0\nexit 1\n", 0700, 2, false},
      {"group-writable: passed over", "exit 0\n", 0770, 0, false},
      {"others-writable: passed over", "exit 0\n", 0707, 0, false},
      {"not executable: passed over", "exit 0\n", 0600, 0, false},
  };
  // Exit 0 grants (status 3) and exit 1 refuses (status 2). Any other exit, a kill, or a prompt
  // that is group- or others-writable or not executable leaves status 0 and granted false. In the
  // stdin case the read is expected to fail, so the script exits 1.
  for (const auto& c : cases) {
    write("access", "not-determined\n");
    prompt(c.script, c.mode);
    // Flushing before redirecting keeps earlier buffered output out of the capture file, whose
    // size must stay 0.
    std::fflush(nullptr);
    const int saved[2] = {dup(1), dup(2)};
    char path[] = "/tmp/calendar-access-output-XXXXXX";
    const int capture = mkstemp(path);
    dup2(capture, 1);
    dup2(capture, 2);
    const Outcome outcome = request();
    dup2(saved[0], 1);
    dup2(saved[1], 2);
    close(saved[0]);
    close(saved[1]);
    EXPECT_EQ(lseek(capture, 0, SEEK_END), 0) << c.name << ": something reached our output";
    close(capture);
    unlink(path);
    EXPECT_EQ(outcome.calls, 1) << c.name;
    EXPECT_TRUE(outcome.ownThread) << c.name;
    EXPECT_EQ(outcome.granted, c.granted) << c.name;
    EXPECT_EQ(outcome.status, c.status) << c.name;
    // The capture file lives in /tmp, so only what the request itself leaves in the store is
    // compared here.
    EXPECT_EQ(files(), (std::vector<std::string>{"access", "prompt"})) << c.name;
  }
}

TEST_F(AccessRequest, PassesOverAPromptOwnedBySomeoneElse) {
  ASSERT_TRUE(detached);
  // Giving the prompt to another uid needs root. A prompt owned by someone else is unusable, and
  // so is a directory in its place. Status then stays 0 while the completion still runs once.
  if (getuid() != 0) GTEST_SKIP() << "needs root to give the prompt away";
  prompt("exit 0\n", 0755);
  ASSERT_EQ(chown((root() + "/prompt").c_str(), 4321, 4321), 0);
  EXPECT_EQ(runPrompt(root() + "/prompt"), PromptResult::unusable);
  mkdir((root() + "/dir").c_str(), 0700);
  EXPECT_EQ(runPrompt(root() + "/dir"), PromptResult::unusable);
  const Outcome outcome = request();
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.calls, 1);
}

TEST_F(AccessRequest, CreatesTheStoreAndReplacesAccess) {
  ASSERT_TRUE(detached);
  const std::string store = root() + "/new/store";
  // recordAnswer creates the store's missing directories and writes "granted\n" for a yes.
  EXPECT_TRUE(recordAnswer(store, Answer::yes));
  std::ifstream in(store + "/access");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "granted\n");
  // A store named relative to the working directory, none of it there yet.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(top().c_str()), 0);
  const bool relative = recordAnswer("a/b/store", Answer::yes);
  // The working directory is restored before the result is checked, so it is back even when
  // recordAnswer failed.
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_TRUE(relative);
  EXPECT_TRUE(std::filesystem::exists(top() + "/a/b/store/access"));
  EXPECT_TRUE(recordAnswer(store, Answer::no));
  EXPECT_EQ(openIcsCalendarStore(env(), store, "")->authorizationStatus(), 2);
  // Answer::none keeps the earlier "no", which is status 2.
  EXPECT_TRUE(recordAnswer(store, Answer::none));
  EXPECT_EQ(openIcsCalendarStore(env(), store, "")->authorizationStatus(), 2);
  // Without a prompt nobody can be asked: access stays as it was.
  EXPECT_EQ(askPerson(env(), store, ""), Answer::none);
}

}  // namespace
}  // namespace calendar
