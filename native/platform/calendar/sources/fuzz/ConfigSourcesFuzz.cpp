// The readers of khal's and vdirsyncer's configurations and of the store's
// sources file. Any text is read without harm as each of them, and every
// collection found has an absolute path (normalised, for vdirsyncer); and a
// calendar written into each configuration, its path a JSON string of \u
// escapes for vdirsyncer (values there are JSON) and a plain one for khal,
// is found at that path.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "calendar/sources/ConfigSources.h"

#define require(condition)                                        \
  if (!(condition)) {                                             \
    std::fprintf(stderr, "oracle failed at line %d\n", __LINE__); \
    std::abort();                                                 \
  }

namespace {

using calendar::sources::Collection;
using calendar::sources::Host;

// A home, and directories that exist for every path asked about: a discover
// glob then matches nothing (no subdirectories), and every storage's path is
// a directory.
const Host& host() {
  static const Host& h =
      *new Host{[](const std::string& name) -> std::optional<std::string> {
                  if (name == "HOME") return "/home/user";
                  return std::nullopt;
                },
                [](const std::string&) -> std::optional<std::string> { return "/home/user"; },
                [](const std::string&) { return std::vector<std::string>(); },
                [](const std::string&) { return true; },
                [](const std::string&) -> std::optional<std::string> { return std::nullopt; },
                {}};
  return h;
}

// Every path absolute; vdirsyncer's normalised as well (khal's are used as
// written).
void requireWellFormed(const std::vector<Collection>& collections, bool normalised) {
  for (const Collection& c : collections) {
    require(!c.path.empty() && c.path[0] == '/');
    require(!normalised ||
            std::filesystem::path(c.path).lexically_normal() == std::filesystem::path(c.path));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  using namespace calendar::sources;
  requireWellFormed(khalCollections(text, host()), false);
  requireWellFormed(vdirsyncerCollections(text, host()), true);
  (void)parseSourceKinds(text);

  // A directory name from the input's letters and digits.
  std::string name;
  for (const char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) name += c;
  }
  if (name.empty()) return 0;
  const std::string path = "/home/user/calendars/" + name;

  std::string json = "\"";
  for (const unsigned char c : path) {
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\u%04x", c);
    json += escape;
  }
  json += "\"";
  const auto synced = vdirsyncerCollections(
      "[pair p]\na = \"s\"\nb = \"s\"\ncollections = null\n\n[storage s]\ntype = \"filesystem\"\n"
      "path = " +
          json + "\nfileext = \".ics\"\n",
      host());
  require(synced.size() == 1 && synced[0].path == path);

  const auto khal = khalCollections("[calendars]\n[[" + name + "]]\npath = " + path + "\n", host());
  require(khal.size() == 1 && khal[0].path == path && khal[0].name == name);
  return 0;
}
