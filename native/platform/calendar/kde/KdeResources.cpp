/*
 * Reads KDE's configuration files so the store can find Akonadi's local iCalendar file and folder
 * resources and the user's own email addresses, and joins per-item calendar texts into one
 * calendar. Two text forms are parsed. KDE's own form goes through kconfigEntry, with its escapes,
 * `[$e]` expansion and `[$d]` deletion. Qt's INI form goes through settingsEntry and
 * agentInstances, with percent-encoded names and quoted, escaped value lists. readFileResources
 * lists instances from agentsrc, then reads each instance's rc file and agent config through
 * fileResource. Missing, oversized or unreadable files, and any exception, give empty results
 * rather than errors.
 */
#include "calendar/kde/KdeResources.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>

#include "calendar/StoreText.h"
#include "common/PercentDecode.h"
#include "common/Utf8.h"

namespace calendar::kde {

namespace {

// readConfig treats a file larger than this (1 MiB) as if it were missing.
constexpr std::size_t kMaxConfigBytes = 1 << 20;

// The views point into `text`, so `text` must outlive the result; the loop ends only because
// nextLine moves `pos` forward.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) out.push_back(nextLine(text, pos));
  return out;
}

// The characters of a bare `$NAME` variable; the name ends at the first other character.
bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// UTF-16 code units from Qt's escapes, paired into code points as they come.
class Utf16Sink {
 public:
  // Holds a reference to `out` and a pending high surrogate, so it cannot be copied; the string
  // must outlive it.
  explicit Utf16Sink(std::string& out) : out_(out) {}
  // Flushing here turns a high surrogate left waiting at the end into U+FFFD, so it lands in `out`
  // when the sink is destroyed.
  ~Utf16Sink() { flush(); }
  Utf16Sink(const Utf16Sink&) = delete;
  Utf16Sink& operator=(const Utf16Sink&) = delete;

  // Only the low 16 bits count. A high surrogate waits for the next unit. For 0xD83D then 0xDE00,
  // the code point is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A lone low surrogate becomes
  // U+FFFD.
  void unit(std::uint32_t u) {
    u &= 0xFFFF;
    if (high_ != 0 && u >= 0xDC00 && u <= 0xDFFF) {
      common::appendUtf8(out_, 0x10000 + ((high_ - 0xD800) << 10) + (u - 0xDC00));
      high_ = 0;
      return;
    }
    flush();
    if (u >= 0xD800 && u <= 0xDBFF) {
      high_ = u;
    } else {
      common::appendUtf8(out_, u >= 0xDC00 && u <= 0xDFFF ? 0xFFFD : u);
    }
  }
  // A plain byte after a waiting high surrogate first turns that surrogate into U+FFFD.
  void byte(char c) {
    flush();
    out_.push_back(c);
  }

 private:
  void flush() {
    if (high_ != 0) common::appendUtf8(out_, 0xFFFD);
    high_ = 0;
  }
  std::string& out_;
  std::uint32_t high_ = 0;
};

// --- KDE's configuration form -------------------------------------------

struct KeyOptions {
  std::string_view name;
  bool expand = false;
  bool deleted = false;
  bool localised = false;
};

// `Key`, `Key[$e]`, `Key[de][$ei]`: the name and what the brackets say.
KeyOptions parseKey(std::string_view key) {
  // For `Key[de][$ei]` the name is "Key", "de" marks it localised and "$ei" sets expand; `$i`
  // alone sets no option.
  KeyOptions out;
  const std::size_t open = key.find('[');
  out.name = trimAscii(key.substr(0, open));
  for (std::size_t at = open; at != std::string_view::npos; at = key.find('[', at + 1)) {
    const std::size_t close = key.find(']', at);
    if (close == std::string_view::npos) break;
    const std::string_view inside = key.substr(at + 1, close - at - 1);
    if (inside.starts_with('$')) {
      out.expand = out.expand || inside.find('e') != std::string_view::npos;
      out.deleted = out.deleted || inside.find('d') != std::string_view::npos;
    } else {
      out.localised = true;
    }
  }
  return out;
}

// `[Group]`, `[Group][$i]`, `[Outer][Inner]`: the group's name with its
// options taken off (nested names keep their "][").
std::string_view groupName(std::string_view line) {
  // Expects the line to start with '[' and end with ']'. For `[Group][$i]` only "Group" is left.
  // `[Outer][Inner]` has no "][$", so it stays "Outer][Inner".
  std::string_view inside = line.substr(1, line.size() - 2);
  while (inside.size() > 3 && inside.ends_with(']')) {
    const std::size_t open = inside.rfind("][$");
    if (open == std::string_view::npos) break;
    inside = inside.substr(0, open);
  }
  return inside;
}

// A trailing lone backslash is kept. `\xHH` needs two hex digits, otherwise "\x" stays as written.
// For example `a\sb` gives "a b".
std::string kconfigUnescape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out.push_back(value[i]);
      continue;
    }
    const char c = value[++i];
    switch (c) {
      case 's':
        out.push_back(' ');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case 'x':
        if (i + 2 < value.size() && common::hexDigitValue(value[i + 1]) >= 0 &&
            common::hexDigitValue(value[i + 2]) >= 0) {
          out.push_back(static_cast<char>(common::hexDigitValue(value[i + 1]) * 16 +
                                          common::hexDigitValue(value[i + 2])));
          i += 2;
          break;
        }
        [[fallthrough]];
      default:
        // Not an escape KDE undoes (\; and \, among them): kept as written.
        out.push_back('\\');
        out.push_back(c);
    }
  }
  return out;
}

// A variable as KDE's configuration expands it: the environment's value, or
// for the three names Qt defines itself, the user's directories.
std::string kdeVariable(const std::string& name, const sources::Host& host) {
  // The environment's value comes first, even for the QT_ names. An XDG directory counts only when
  // absolute. Any other unset name expands to an empty string.
  if (auto value = sources::nonEmpty(host, name)) return *value;
  if (name == "QT_CONFIG_HOME") return configHome(host);
  const auto xdg = [&host](const char* variable, const char* fallback) {
    const auto value = sources::nonEmpty(host, variable);
    return value && (*value)[0] == '/' ? *value : sources::expandUser(fallback, host);
  };
  if (name == "QT_DATA_HOME") return xdg("XDG_DATA_HOME", "~/.local/share");
  if (name == "QT_CACHE_HOME") return xdg("XDG_CACHE_HOME", "~/.cache");
  return "";
}

// `$$` gives one '$', and a '$' before no name stays literal. A `$(` command or an unclosed `${`
// refuses the whole value. With HOME set to /h, `$HOME/cal` gives "/h/cal".
std::optional<std::string> kdeExpand(std::string_view value, const sources::Host& host) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '$' || i + 1 == value.size()) {
      out.push_back(value[i]);
      continue;
    }
    const char next = value[i + 1];
    if (next == '$') {
      out.push_back('$');
      ++i;
    } else if (next == '(') {
      return std::nullopt;  // a command to run: never
    } else if (next == '{') {
      const std::size_t close = value.find('}', i + 2);
      if (close == std::string_view::npos) return std::nullopt;
      out += kdeVariable(std::string(value.substr(i + 2, close - i - 2)), host);
      i = close;
    } else {
      std::size_t end = i + 1;
      while (end < value.size() && isNameChar(value[end])) ++end;
      if (end == i + 1) {
        out.push_back('$');
        continue;
      }
      out += kdeVariable(std::string(value.substr(i + 1, end - i - 1)), host);
      // The loop's increment then steps onto the first character after the name.
      i = end - 1;
    }
  }
  return out;
}

// --- Qt's INI form --------------------------------------------------------

// A section or key name as Qt writes it: %XX for a byte, %UXXXX for a
// UTF-16 unit, and a backslash between the parts of a nested key.
std::string settingsName(std::string_view text) {
  // `%XX` becomes a raw byte and `%UXXXX` a UTF-16 unit. Only a literal backslash becomes '/', not
  // `%5C`, so `res_0\AgentType` reads as "res_0/AgentType", which agentInstances splits at the
  // slash.
  std::string out;
  Utf16Sink sink(out);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && common::hexDigitValue(text[i + 1]) >= 0 &&
        common::hexDigitValue(text[i + 2]) >= 0) {
      sink.byte(static_cast<char>(common::hexDigitValue(text[i + 1]) * 16 +
                                  common::hexDigitValue(text[i + 2])));
      i += 2;
    } else if (text[i] == '%' && i + 5 < text.size() && text[i + 1] == 'U' &&
               common::hexDigitValue(text[i + 2]) >= 0 && common::hexDigitValue(text[i + 3]) >= 0 &&
               common::hexDigitValue(text[i + 4]) >= 0 && common::hexDigitValue(text[i + 5]) >= 0) {
      std::uint32_t u = 0;
      for (std::size_t k = 2; k <= 5; ++k)
        u = u * 16 + static_cast<std::uint32_t>(common::hexDigitValue(text[i + k]));
      sink.unit(u);
      i += 5;
    } else {
      sink.byte(text[i] == '\\' ? '/' : text[i]);
    }
  }
  return out;
}

// A QSettings value: a list of strings (one, unless the text has commas
// outside quotes), quotes taken off and escapes undone.
std::vector<std::string> settingsStrings(std::string_view raw) {
  // Unquoted leading spaces are skipped and unquoted trailing ones are cut back to `keep`; quoted
  // spaces stay. For example ` a , "b " ` gives "a" and "b ".
  std::vector<std::string> items(1);
  std::size_t keep = 0;  // the length of items.back() up to its last quoted or non-space byte
  bool quoted = false;
  auto sink = std::make_unique<Utf16Sink>(items.back());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '"') {
      quoted = !quoted;
      keep = items.back().size();
      continue;
    }
    if (c == ',' && !quoted) {
      // The old sink must go first: its flush appends to items.back(), and emplace_back may move
      // the strings its reference points to.
      sink.reset();
      items.back().resize(keep);
      items.emplace_back();
      sink = std::make_unique<Utf16Sink>(items.back());
      keep = 0;
      continue;
    }
    if ((c == ' ' || c == '\t') && !quoted) {
      if (!items.back().empty()) sink->byte(c);
      continue;
    }
    if (c != '\\' || i + 1 == raw.size()) {
      sink->byte(c);
      keep = items.back().size();
      continue;
    }
    const char e = raw[++i];
    // Hex digits are taken greedily and kept to 20 bits; unit() then keeps the low 16.
    if (e == 'x') {
      std::uint32_t u = 0;
      while (i + 1 < raw.size() && common::hexDigitValue(raw[i + 1]) >= 0) {
        u = (u << 4) + static_cast<std::uint32_t>(common::hexDigitValue(raw[++i]));
        u &= 0xFFFFF;
      }
      sink->unit(u);
    } else if (e >= '0' && e <= '7') {
      std::uint32_t u = static_cast<std::uint32_t>(e - '0');
      while (i + 1 < raw.size() && raw[i + 1] >= '0' && raw[i + 1] <= '7') {
        u = ((u << 3) + static_cast<std::uint32_t>(raw[++i] - '0')) & 0xFFFFF;
      }
      sink->unit(u);
    } else {
      constexpr std::string_view from = "abfnrtv", to = "\a\b\f\n\r\t\v";
      const std::size_t k = from.find(e);
      sink->byte(k == std::string_view::npos ? e : to[k]);
    }
    keep = items.back().size();
  }
  // Flushes a waiting surrogate before the last element is cut back.
  sink.reset();
  items.back().resize(keep);
  // Bytes written raw or made by escapes need not form UTF-8, so each element passes through
  // repairUtf8.
  for (std::string& item : items) item = repairUtf8(item);
  return items;
}

std::optional<std::string> readConfig(const sources::Host& host, const std::string& path) {
  auto text = host.readFile(path);
  if (!text || text->size() > kMaxConfigBytes) return std::nullopt;
  return text;
}

// Trimmed and case-insensitive: "Yes", "ON", "true" and "1" are true; anything else, including an
// empty value, is false.
bool isTrue(std::string_view value) {
  std::string lower(trimAscii(value));
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "true" || lower == "on" || lower == "yes" || lower == "1";
}

// A Path setting as a local path: absolute, or a file: URL.
std::optional<std::string> localPath(std::string path) {
  if (path.starts_with("file://")) {
    auto decoded = common::percentDecoded(std::string_view(path).substr(7));
    if (!decoded) return std::nullopt;
    path = std::move(*decoded);
  } else if (path.find("://") != std::string::npos) {
    return std::nullopt;
  }
  if (path.empty() || path[0] != '/') return std::nullopt;
  return sources::normalizePath(path);
}

}  // namespace

// XDG_CONFIG_HOME counts only when it is an absolute path; otherwise ~/.config.
std::string configHome(const sources::Host& host) {
  const auto xdg = sources::nonEmpty(host, "XDG_CONFIG_HOME");
  if (xdg && (*xdg)[0] == '/') return *xdg;
  return sources::expandUser("~/.config", host);
}

// The last matching line wins, across every occurrence of the group. A deleted key or a bare key
// without '=' clears what came before, localised variants are ignored, and an expansion that is
// refused also clears the result.
std::optional<std::string> kconfigEntry(std::string_view text, std::string_view group,
                                        std::string_view key, const sources::Host& host) {
  std::optional<std::string> found;
  bool inGroup = false;
  for (std::string_view line : lines(text)) {
    line = trimAscii(line);
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      inGroup = groupName(line) == group;
      continue;
    }
    // A deleted key is written without a value: `Key[$d]`.
    const std::size_t eq = line.find('=');
    if (!inGroup) continue;
    const KeyOptions options = parseKey(line.substr(0, eq));
    if (options.name != key || options.localised) continue;
    if (options.deleted || eq == std::string_view::npos) {
      found.reset();
      continue;
    }
    std::string value = kconfigUnescape(trimAscii(line.substr(eq + 1)));
    found = options.expand ? kdeExpand(value, host) : std::optional<std::string>(std::move(value));
  }
  return found;
}

// Keys and group names are compared after decoding. A value holding more than one list element
// gives nothing. `@@x` is the escaped text "@x", `@String(x)` gives "x", and any other `@` type
// gives nothing. A later duplicate replaces an earlier one.
std::optional<std::string> settingsEntry(std::string_view text, std::string_view group,
                                         std::string_view key) {
  std::optional<std::string> found;
  bool inGroup = false;
  for (std::string_view line : lines(text)) {
    line = trimAscii(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      inGroup = close != std::string_view::npos && settingsName(line.substr(1, close - 1)) == group;
      continue;
    }
    const std::size_t eq = line.find('=');
    if (!inGroup || eq == std::string_view::npos) continue;
    if (settingsName(trimAscii(line.substr(0, eq))) != key) continue;
    std::vector<std::string> values = settingsStrings(line.substr(eq + 1));
    found.reset();
    if (values.size() != 1) continue;
    std::string& value = values[0];
    if (value.starts_with("@@")) {
      found = value.substr(1);
    } else if (value.starts_with("@String(") && value.ends_with(')')) {
      found = value.substr(8, value.size() - 9);
    } else if (!value.starts_with('@')) {
      found = std::move(value);
    }
  }
  return found;
}

// Only the literal `[Instances]` section is read. The key must be `id/AgentType` with exactly one
// slash before "AgentType", and an empty type is left out. Instances come in file order.
std::vector<Instance> agentInstances(std::string_view agentsrc) {
  std::vector<Instance> out;
  bool inInstances = false;
  for (std::string_view line : lines(agentsrc)) {
    line = trimAscii(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[') {
      inInstances = line == "[Instances]";
      continue;
    }
    const std::size_t eq = line.find('=');
    if (!inInstances || eq == std::string_view::npos) continue;
    const std::string key = settingsName(trimAscii(line.substr(0, eq)));
    const std::size_t slash = key.find('/');
    if (slash == std::string::npos || key.substr(slash + 1) != "AgentType") continue;
    const std::vector<std::string> type = settingsStrings(line.substr(eq + 1));
    if (type.size() == 1 && !type[0].empty()) out.push_back({key.substr(0, slash), type[0]});
  }
  return out;
}

// Only the single-file and folder iCalendar resource types qualify. A [General] Path is required
// and must be local. A missing ReadOnly means writable, and an empty or missing agent Name means
// no name.
std::optional<FileResource> fileResource(const Instance& instance,
                                         std::optional<std::string_view> agentConfig,
                                         std::string_view resourceConfig,
                                         const sources::Host& host) {
  const bool folder = instance.type == "akonadi_icaldir_resource";
  if (!folder && instance.type != "akonadi_ical_resource") return std::nullopt;
  auto setting = kconfigEntry(resourceConfig, "General", "Path", host);
  if (!setting) return std::nullopt;
  auto path = localPath(std::move(*setting));
  if (!path) return std::nullopt;
  FileResource out;
  out.id = instance.id;
  out.path = std::move(*path);
  out.folder = folder;
  const auto readOnly = kconfigEntry(resourceConfig, "General", "ReadOnly", host);
  out.readOnly = readOnly && isTrue(*readOnly);
  if (agentConfig) out.name = settingsEntry(*agentConfig, "Agent", "Name");
  if (out.name && out.name->empty()) out.name.reset();
  return out;
}

// Reads agentsrc, `<id>rc` and `akonadi/agent_config_<id>` under the config home. An instance
// without its rc file is skipped, while one without an agent config merely gets no name. Any
// exception drops every resource found so far.
std::vector<FileResource> readFileResources(const sources::Host& host) {
  try {
    const std::string home = configHome(host);
    const auto agentsrc = readConfig(host, home + "/akonadi/agentsrc");
    if (!agentsrc) return {};
    std::vector<FileResource> out;
    for (const Instance& instance : agentInstances(*agentsrc)) {
      // The id names files: one that could name another directory is no id.
      if (instance.id.find('/') != std::string::npos || instance.id.starts_with('.')) continue;
      const auto config = readConfig(host, home + "/" + instance.id + "rc");
      if (!config) continue;
      const auto agent = readConfig(host, home + "/akonadi/agent_config_" + instance.id);
      auto resource = fileResource(
          instance, agent ? std::optional<std::string_view>(*agent) : std::nullopt, *config, host);
      if (resource) out.push_back(std::move(*resource));
    }
    return out;
  } catch (...) {
    return {};
  }
}

namespace {

// The groups of a KDE configuration file, each once, in file order.
std::vector<std::string> kconfigGroups(std::string_view text) {
  // Group names are compared after options are taken off, so `[A]` and `[A][$i]` count once.
  std::vector<std::string> groups;
  for (std::string_view line : lines(text)) {
    line = trimAscii(line);
    if (line.size() < 2 || line.front() != '[' || line.back() != ']') continue;
    std::string name(groupName(line));
    if (std::find(groups.begin(), groups.end(), name) == groups.end()) {
      groups.push_back(std::move(name));
    }
  }
  return groups;
}

// A KConfig list's elements, each trimmed, empty ones left out, appended
// to `out` a line each.
void appendList(std::string& out, const std::optional<std::string>& list) {
  // ` a@x, ,b@y` appends "a@x\nb@y\n"; elements are split at every comma.
  if (!list) return;
  std::string_view rest = *list;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view element = trimAscii(rest.substr(0, comma));
    // A line break would make two addresses of one.
    if (!element.empty() && element.find_first_of("\r\n") == std::string_view::npos) {
      out.append(element).push_back('\n');
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

// "Identity #12" qualifies; "Identity #" and "Identity #1a" do not.
bool isIdentityGroup(std::string_view group) {
  constexpr std::string_view kPrefix = "Identity #";
  if (!group.starts_with(kPrefix) || group.size() == kPrefix.size()) return false;
  const std::string_view number = group.substr(kPrefix.size());
  return std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// user_email is taken only when "Use Control Center Email" is present and false. AdditionalMails
// and every numbered identity's address and aliases are always taken, in file order, one per line,
// with duplicates kept.
std::string userAddresses(std::optional<std::string_view> korganizerrc,
                          std::optional<std::string_view> emailidentities,
                          const sources::Host& host) {
  std::string out;
  if (korganizerrc) {
    constexpr std::string_view kGroup = "Personal Settings";
    const auto fromIdentity = kconfigEntry(*korganizerrc, kGroup, "Use Control Center Email", host);
    if (fromIdentity && !isTrue(*fromIdentity)) {
      appendList(out, kconfigEntry(*korganizerrc, kGroup, "user_email", host));
    }
    appendList(out, kconfigEntry(*korganizerrc, kGroup, "AdditionalMails", host));
  }
  if (emailidentities) {
    for (const std::string& group : kconfigGroups(*emailidentities)) {
      if (!isIdentityGroup(group)) continue;
      appendList(out, kconfigEntry(*emailidentities, group, "Email Address", host));
      appendList(out, kconfigEntry(*emailidentities, group, "Email Aliases", host));
    }
  }
  return out;
}

// A missing file is passed on as absent; an exception gives no addresses at all.
std::string readUserAddresses(const sources::Host& host) {
  try {
    const std::string home = configHome(host);
    const auto korganizerrc = readConfig(host, home + "/korganizerrc");
    const auto identities = readConfig(host, home + "/emailidentities");
    return userAddresses(korganizerrc, identities, host);
  } catch (...) {
    return "";
  }
}

// Only components directly inside each file's VCALENDAR are kept; VCALENDAR's own properties are
// replaced by the fixed header. Time zones go first, each TZID once, the first file's copy
// winning; other components follow in file order. A block left unclosed at a file's end is
// dropped.
std::string folderCalendarText(const std::vector<std::string>& files) {
  std::string zones;
  std::string components;
  std::set<std::string, std::less<>> zoneIds;
  for (const std::string& file : files) {
    // The components directly inside VCALENDAR, by their BEGIN and END.
    std::string block;
    std::string_view blockType;
    std::string_view zoneId;
    int depth = 0;
    for (const std::string_view line : lines(file)) {
      // Depth rises before the test and falls after it, so a component's BEGIN and END lines, and
      // all its nested lines, land in `block`. VEVENT containing VALARM is depth 2 then 3, and the
      // flush happens at the END that returns to 1.
      if (line.starts_with("BEGIN:")) ++depth;
      if (depth >= 2) {
        if (depth == 2 && line.starts_with("BEGIN:")) blockType = line.substr(6);
        // A TZID taken at depth 2 is the zone's own, not one inside a nested STANDARD or DAYLIGHT
        // part.
        if (depth == 2 && line.starts_with("TZID:")) zoneId = line.substr(5);
        block.append(line).append("\r\n");
      }
      if (line.starts_with("END:") && depth > 0 && --depth == 1) {
        if (blockType != "VTIMEZONE") {
          components += block;
        } else if (zoneIds.emplace(zoneId).second) {
          zones += block;
        }
        block.clear();
        zoneId = {};
      }
    }
  }
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//datewise//kde//EN\r\n" + zones + components +
         "END:VCALENDAR\r\n";
}

}  // namespace calendar::kde
