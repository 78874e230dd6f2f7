/*
 * Finds the calendar collections that khal and vdirsyncer configurations describe, reading files
 * only through a Host. For each program, a candidates function lists configuration paths in order
 * of preference, and firstReadable takes the first that reads. A collections function then parses
 * that text. khal's configobj calendars have their paths expanded and, for discover, globbed to
 * leaf directories. vdirsyncer's INI storages of the filesystem type become one collection each,
 * or one per subdirectory. The read functions turn any exception into an empty list, and
 * parseSourceKinds turns a list of kind names into flags.
 */
#include "calendar/sources/ConfigSources.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>

#include "calendar/StoreText.h"

namespace calendar::sources {

namespace {

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) out.push_back(nextLine(text, pos));
  return out;
}

// A configobj value: quoted ('...', "...", or tripled on one line) or bare
// up to a comment. A bare value with a comma is a list, which no path is.
std::optional<std::string> configobjValue(std::string_view raw) {
  raw = trimAscii(raw);
  // Triple quotes are tried before single ones; tried the other way round, '''x''' would find a
  // closing ' at once and fail on the text after it.
  for (const std::string_view quote : {"'''", "\"\"\"", "'", "\""}) {
    if (raw.substr(0, quote.size()) != quote) continue;
    const std::size_t close = raw.find(quote, quote.size());
    // An unclosed quote, or text after the closing quote that is not a comment, makes the value
    // invalid rather than bare.
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = trimAscii(raw.substr(close + quote.size()));
    if (!rest.empty() && rest[0] != '#') return std::nullopt;
    return std::string(raw.substr(quote.size(), close - quote.size()));
  }
  // A bare value ends at the first #, which cannot be escaped.
  const std::string_view bare = trimAscii(raw.substr(0, raw.find('#')));
  if (bare.find(',') != std::string_view::npos) return std::nullopt;
  return std::string(bare);
}

// A configobj section header: its depth (the number of brackets) and name.
std::optional<std::pair<int, std::string>> configobjSection(std::string_view line) {
  std::size_t depth = 0;
  while (depth < line.size() && line[depth] == '[') ++depth;
  if (depth == 0) return std::nullopt;
  const std::size_t close = line.find(']', depth);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view name = trimAscii(line.substr(depth, close - depth));
  std::optional<std::string> unquoted = configobjValue(name);
  return std::make_pair(static_cast<int>(depth), unquoted.value_or(std::string(name)));
}

struct KhalCalendar {
  explicit KhalCalendar(std::string n) : name(std::move(n)) {}
  std::string name;
  std::optional<std::string> path;
  std::string type = "calendar";
};

// Only depth-2 sections inside the depth-1 calendars section start a calendar. Any other header,
// deeper ones included, ends the current calendar, so the keys that follow are ignored.
std::vector<KhalCalendar> khalCalendars(std::string_view config) {
  std::vector<KhalCalendar> calendars;
  bool inCalendars = false;
  // The calendar whose keys follow, by index (the vector grows), or none.
  constexpr std::size_t none = SIZE_MAX;
  std::size_t current = none;
  for (std::string_view line : lines(config)) {
    line = trimAscii(line);
    if (line.empty() || line[0] == '#') continue;
    if (const auto section = configobjSection(line)) {
      if (section->first == 1) inCalendars = section->second == "calendars";
      current = none;
      if (section->first == 2 && inCalendars) {
        current = calendars.size();
        calendars.emplace_back(section->second);
      }
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || current == none) continue;
    // Keys go through configobjValue too, so a quoted key still matches. A path value that fails
    // to parse sets path to nullopt and drops an earlier path, while a failed type keeps the
    // earlier type.
    const auto key = configobjValue(line.substr(0, eq));
    const auto value = configobjValue(line.substr(eq + 1));
    if (key == "path") calendars[current].path = value;
    if (key == "type" && value) calendars[current].type = *value;
  }
  return calendars;
}

// The matches of a discover glob that are no other match's parent.
std::vector<std::string> leaves(std::vector<std::string> paths) {
  std::vector<std::string> out;
  for (const std::string& path : paths) {
    // A path is a parent when another match extends it past a slash, with at least one character
    // after that slash. Of /c and /c/a, only /c/a is kept.
    const bool parent = std::any_of(paths.begin(), paths.end(), [&path](const std::string& other) {
      return other.size() > path.size() + 1 && other.compare(0, path.size(), path) == 0 &&
             (other[path.size()] == '/' || path.back() == '/');
    });
    if (!parent) out.push_back(path);
  }
  return out;
}

std::string baseName(const std::string& path) {
  // Trailing slashes are dropped first, so "/a/b/" gives b.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const std::size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// INI text as Python's configparser reads it: sections, keys in lower case,
// values stripped, indented lines continuing the value before them.
using IniSection = std::vector<std::pair<std::string, std::string>>;
std::vector<std::pair<std::string, IniSection>> iniSections(std::string_view config) {
  std::vector<std::pair<std::string, IniSection>> sections;
  // lastValue is cleared on every unindented line before anything is pushed, so it never points
  // into a vector that a push_back has moved.
  std::string* lastValue = nullptr;
  for (const std::string_view raw : lines(config)) {
    const std::string_view line = trimAscii(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    // Indentation is judged on the raw line. An indented line is appended after a newline to the
    // value before it, or dropped when no value precedes it, even if it looks like a key or a
    // header.
    if (raw[0] == ' ' || raw[0] == '\t') {
      if (lastValue != nullptr) lastValue->append(1, '\n').append(line);
      continue;
    }
    lastValue = nullptr;
    if (line.front() == '[' && line.back() == ']') {
      sections.push_back({std::string(line.substr(1, line.size() - 2)), {}});
      continue;
    }
    const std::size_t sep = line.find_first_of("=:");
    // The first = or : separates key from value; keys before the first section are ignored. Keys
    // are lowercased, section names are not.
    if (sep == std::string_view::npos || sections.empty()) continue;
    std::string key(trimAscii(line.substr(0, sep)));
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    sections.back().second.push_back(
        {std::move(key), std::string(trimAscii(line.substr(sep + 1)))});
    lastValue = &sections.back().second.back().second;
  }
  return sections;
}

std::optional<nlohmann::json> jsonValue(const IniSection& section, const std::string& key) {
  // The last occurrence of a key wins. Its value is parsed as JSON without exceptions, so an
  // unquoted word fails and gives nullopt, while a quoted one gives the string.
  for (auto it = section.rbegin(); it != section.rend(); ++it) {
    if (it->first != key) continue;
    nlohmann::json value = nlohmann::json::parse(it->second, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::optional<std::string> jsonString(const IniSection& section, const std::string& key) {
  const auto value = jsonValue(section, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The storages that a pair syncs as a whole, without collections.
std::set<std::string> wholeStorages(
    const std::vector<std::pair<std::string, IniSection>>& sections) {
  std::set<std::string> whole;
  for (const auto& [header, section] : sections) {
    if (header.rfind("pair ", 0) != 0) continue;
    const auto collections = jsonValue(section, "collections");
    // Only an explicit JSON null marks a pair as syncing whole; a missing or unparsable
    // collections value, or a list, does not.
    if (!collections || !collections->is_null()) continue;
    for (const char* side : {"a", "b"}) {
      if (auto storage = jsonString(section, side)) whole.insert(*storage);
    }
  }
  return whole;
}

std::optional<std::string> firstReadable(const std::vector<std::string>& candidates,
                                         const Host& host) {
  // The store's reader: regular files only, and never blocked by a FIFO.
  // The programs read a configuration of any size, so it is read whole (up
  // to the store's limit on any file).
  for (const std::string& path : candidates) {
    if (auto text = host.readFile(path)) return text;
  }
  return std::nullopt;
}

// A value that is relative or empty is treated as unset.
std::optional<std::string> absoluteVariable(const Host& host, const char* name) {
  auto value = nonEmpty(host, name);
  if (!value || (*value)[0] != '/') return std::nullopt;
  return value;
}

}  // namespace

std::vector<std::string> khalConfigCandidates(const Host& host) {
  std::vector<std::string> candidates;
  // An absolute XDG_CONFIG_HOME comes first; the path under ~/.config is always tried after it,
  // even when it names the same file.
  if (const auto config = absoluteVariable(host, "XDG_CONFIG_HOME")) {
    candidates.push_back(*config + "/khal/config");
  }
  candidates.push_back(expandUser("~/.config/khal/config", host));
  return candidates;
}

std::vector<Collection> khalCollections(std::string_view config, const Host& host) {
  std::vector<Collection> out;
  for (const KhalCalendar& calendar : khalCalendars(config)) {
    if (!calendar.path || calendar.path->empty()) continue;
    // Variables are expanded before ~, so a variable whose value starts with ~ still reaches the
    // home directory.
    const std::string path = expandUser(expandVariables(*calendar.path, host), host);
    // A path still relative would name a folder of whatever directory
    // datewise was started in.
    if (path[0] != '/') continue;
    if (calendar.type == "discover") {
      // discover makes each leaf directory a collection named after its last component.
      for (const std::string& dir : leaves(globDirectories(path, host))) {
        out.push_back({dir, baseName(dir), ".ics", false});
      }
    } else if (calendar.type == "birthdays") {
      // Only the birthdays type reads .vcf files and sets the last flag; a type not listed here is
      // skipped.
      out.push_back({path, calendar.name, ".vcf", true});
    } else if (calendar.type == "calendar") {
      out.push_back({path, calendar.name, ".ics", false});
    }
  }
  return out;
}

std::vector<std::string> vdirsyncerConfigCandidates(const Host& host) {
  // A set, non-empty VDIRSYNCER_CONFIG is the only candidate, even when it is relative or cannot
  // be read.
  if (const auto config = nonEmpty(host, "VDIRSYNCER_CONFIG")) return {*config};
  const std::string xdg =
      absoluteVariable(host, "XDG_CONFIG_HOME").value_or(expandUser("~/.config", host));
  return {xdg + "/vdirsyncer/config", expandUser("~/.vdirsyncer/config", host)};
}

std::vector<Collection> vdirsyncerCollections(std::string_view config, const Host& host) {
  const auto sections = iniSections(config);
  const std::set<std::string> whole = wholeStorages(sections);
  std::vector<Collection> out;
  for (const auto& [header, section] : sections) {
    if (header.rfind("storage ", 0) != 0) continue;
    // The header after "storage " is the storage name, matched against the names in the pairs' a
    // and b values.
    const std::string storage(trimAscii(std::string_view(header).substr(8)));
    const auto type = jsonString(section, "type");
    const auto path = jsonString(section, "path");
    const auto fileext = jsonString(section, "fileext");
    // All three keys are JSON strings; a storage of any other type, or one without a path or
    // fileext, is skipped.
    if (type != "filesystem" || !path || path->empty() || !fileext) continue;
    // Only ~ is expanded here, not variables as for khal, before the path is normalised.
    const std::string root = normalizePath(expandUser(*path, host));
    if (root.empty() || root[0] != '/') continue;  // as for khal's
    if (whole.count(storage) > 0) {
      out.push_back({root, storage, *fileext, false});
      continue;
    }
    // Each subdirectory not starting with "." becomes a collection named storage/name: storage cal
    // with root /d holding work gives /d/work named cal/work.
    for (const std::string& name : host.subdirectories(root)) {
      if (name.empty() || name[0] == '.') continue;
      out.push_back(
          {root + (root.back() == '/' ? "" : "/") + name, storage + "/" + name, *fileext, false});
    }
  }
  return out;
}

std::vector<Collection> readKhalCollections(const Host& host) {
  // Any exception, from the host or from parsing, yields no collections rather than reaching the
  // caller.
  try {
    const auto text = firstReadable(khalConfigCandidates(host), host);
    return text ? khalCollections(*text, host) : std::vector<Collection>();
  } catch (...) {
    return {};
  }
}

std::vector<Collection> readVdirsyncerCollections(const Host& host) {
  try {
    const auto text = firstReadable(vdirsyncerConfigCandidates(host), host);
    return text ? vdirsyncerCollections(*text, host) : std::vector<Collection>();
  } catch (...) {
    return {};
  }
}

SourceKinds parseSourceKinds(std::optional<std::string_view> text) {
  // Without text, the default SourceKinds is returned. Given text starts with every kind off and
  // turns on each kind whose name is a whole trimmed line; other lines are ignored.
  if (!text) return {};
  SourceKinds kinds{false, false, false, false, false, false};
  for (std::string_view line : lines(*text)) {
    line = trimAscii(line);
    if (line == "links") kinds.links = true;
    if (line == "desktop") kinds.desktop = true;
    if (line == "khal") kinds.khal = true;
    if (line == "vdirsyncer") kinds.vdirsyncer = true;
    if (line == "thunderbird") kinds.thunderbird = true;
    if (line == "kde") kinds.kde = true;
  }
  return kinds;
}

// A list that cannot be read sets only the first field of SourceKinds.
SourceKinds unreadableSourceKinds() { return SourceKinds{true, false, false, false, false, false}; }

}  // namespace calendar::sources
