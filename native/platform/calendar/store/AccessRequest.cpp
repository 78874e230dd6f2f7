/*
 * Asks a person whether the program may read their calendars, then records the answer in the
 * store. askPerson tries the store's own `prompt` executable, then a zenity or kdialog dialog when
 * a display variable is set, then the controlling terminal. The first of these that can be reached
 * decides. A prompt that runs but gives neither yes nor no ends the asking with Answer::none.
 * Child programs go through runQuietly, so nothing they print reaches this process's streams.
 * recordAnswer makes any missing store directories and then swaps in a new `access` file by
 * rename.
 */
#include "calendar/store/AccessRequest.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "calendar/StoreText.h"
#include "common/WriteAll.h"

// Passed to posix_spawnp so each child inherits this process's environment, including PATH and the
// display variables.
extern char** environ;

namespace calendar {

namespace {

// A program that could not be started (not installed, say).
constexpr int kNotStarted = -2;

// Runs `argv` with all three standard streams on /dev/null and waits for it;
// a name without a slash is looked up in PATH. The exit status, -1 when it
// did not exit normally or its end could not be learned, or kNotStarted.
int runQuietly(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // posix_spawnp takes non-const char pointers; the strings belong to `argv`, which outlives the
  // call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return kNotStarted;
  // Each standard stream of the child is opened on /dev/null, so a dialog's chatter never reaches
  // this process's terminal or error stream.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return kNotStarted;
  int status = 0;
  // A signal interrupting the wait retries it, so the exit status is not lost; any other failure
  // gives -1.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Answer fromExit(int code) {
  // Exit 0 maps to yes and 1 to no; every other code, including -1 for a child killed by a signal,
  // maps to none.
  return code == 0 ? Answer::yes : code == 1 ? Answer::no : Answer::none;
}

// The dialog programs a desktop may have; one that is not installed cannot
// be started, and the next is tried.
std::optional<Answer> askGraphically(const Env& env, const std::string& usageText) {
  // With neither variable set to a non-empty value there is no graphical session, so nothing is
  // tried here.
  if (env.variable("WAYLAND_DISPLAY").value_or("").empty() &&
      env.variable("DISPLAY").value_or("").empty()) {
    return std::nullopt;
  }
  const std::vector<std::vector<std::string>> dialogs = {
      {"zenity", "--question", "--title=Calendar access", "--text=" + usageText},
      {"kdialog", "--title", "Calendar access", "--yesno", usageText},
  };
  for (const auto& dialog : dialogs) {
    // Only a program that could not be started moves on to the next. If zenity is missing it gives
    // kNotStarted and kdialog is tried; if zenity runs and is closed with code 5, that gives none
    // and kdialog is never shown.
    if (const int code = runQuietly(dialog); code != kNotStarted) return fromExit(code);
  }
  return std::nullopt;
}

// Reads one byte at a time so nothing past the newline is taken from the terminal. At end of input
// or on an error, a partial line is still returned; nothing is returned only when no byte came at
// all.
std::optional<std::string> readLine(int fd) {
  std::string line;
  char c = 0;
  while (true) {
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return line.empty() ? std::nullopt : std::optional(line);
    if (c == '\n') return line;
    line += c;
  }
}

std::optional<Answer> askOnTerminal(const std::string& usageText) {
  // Fails when the process has no controlling terminal, for example when started by a service.
  // O_NOCTTY keeps the open from giving it one.
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string question = usageText + "\nAllow access to your calendars? [y/n] ";
  Answer answer = Answer::none;
  // At most three questions are asked; a failed write of the question ends the loop early.
  for (int attempt = 0; attempt < 3 && common::writeAll(fd, question); ++attempt) {
    const auto line = readLine(fd);
    if (!line) break;
    // Trimmed and case-folded, so " Yes " counts as yes.
    const std::string word = foldCase(trimAscii(*line));
    if (word == "y" || word == "yes") answer = Answer::yes;
    if (word == "n" || word == "no") answer = Answer::no;
    if (answer != Answer::none) break;
    question = "Please answer y or n: ";
  }
  close(fd);
  // Three unrecognised replies, or end of input, yield Answer::none rather than nothing.
  return answer;
}

}  // namespace

PromptResult runPrompt(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so it is the target that must be a regular file.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return PromptResult::unusable;
  if (st.st_uid != getuid() && st.st_uid != 0) return PromptResult::unusable;
  // Any group or other write bit makes the prompt unusable, whatever its owner.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return PromptResult::unusable;
  if (access(path.c_str(), X_OK) != 0) return PromptResult::unusable;
  // Not started (-2) and ended by a signal (-1) both fall to noAnswer, like any exit other than 0
  // or 1.
  switch (runQuietly({path})) {
    case 0:
      return PromptResult::yes;
    case 1:
      return PromptResult::no;
    default:
      return PromptResult::noAnswer;
  }
}

Answer askPerson(const Env& env, const std::string& storeDirectory, const std::string& usageText) {
  switch (runPrompt(storeDirectory + "/prompt")) {
    case PromptResult::yes:
      return Answer::yes;
    case PromptResult::no:
      return Answer::no;
    case PromptResult::noAnswer:
      // A prompt that ran without deciding stops the asking; no dialog or terminal follows it.
      return Answer::none;
    case PromptResult::unusable:
      break;
  }
  if (const auto answer = askGraphically(env, usageText)) return *answer;
  if (const auto answer = askOnTerminal(usageText)) return *answer;
  return Answer::none;
}

bool recordAnswer(const std::string& storeDirectory, Answer answer) {
  // Nothing is written for none, and that counts as success; the caller reports none separately.
  if (answer == Answer::none) return true;
  // The store may not exist yet when access is first granted.
  for (std::size_t slash = storeDirectory.find('/', 1);;
       slash = storeDirectory.find('/', slash + 1)) {
    // Makes each prefix in turn, e.g. "/home/a/s" gives "/home", then "/home/a", then "/home/a/s"
    // (substr with npos). Starting the search at 1 skips the leading slash. Directories that
    // already exist make mkdir fail, which is ignored.
    mkdir(storeDirectory.substr(0, slash).c_str(), 0700);
    if (slash == std::string::npos) break;
  }
  // The temporary file is in the same directory so that the rename stays on one filesystem.
  std::string temp = storeDirectory + "/.access.XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // fsync runs before the rename, so the new name never points at contents that are not yet on
  // disk.
  const bool written =
      common::writeAll(fd, answer == Answer::yes ? "granted\n" : "denied\n") && fsync(fd) == 0;
  const bool closed = close(fd) == 0;
  // The rename replaces `access` in one step: a reader sees either the old answer or the new one.
  if (!written || !closed || rename(temp.c_str(), (storeDirectory + "/access").c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace calendar
