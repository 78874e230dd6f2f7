/*
 * Finds a Thunderbird profile and lists the calendars its preferences register. findProfile tries
 * candidate folders under the home directory and resolves the default profile from the first
 * profiles.ini it finds. readRegistry then parses prefs.js and user.js into one Prefs map with a
 * small parser for Mozilla's preference syntax. registryCalendars groups the
 * calendar.registry.<id>.* keys into RegistryCalendar entries, ordered the way Thunderbird's list
 * shows them. Read and parse failures give an empty result instead of an error.
 */
#include "calendar/thunderbird/ThunderbirdProfile.h"

#include <algorithm>
#include <set>

#include "common/PercentDecode.h"
#include "common/Utf8.h"

namespace calendar::thunderbird {

namespace {

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// ---- profiles.ini ------------------------------------------------------------

struct Section {
  std::string name;
  std::map<std::string, std::string, std::less<>> values;
  std::string value(std::string_view key) const {
    const auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  }
};

// Lines before the first [section] are dropped, as are lines without '=', comment lines starting
// with ';' or '#', and later repeats of a key, since emplace keeps the first. Trimming each line
// also removes a CRLF file's '\r'.
std::vector<Section> iniSections(std::string_view text) {
  std::vector<Section> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      out.push_back({std::string(trim(line.substr(1, line.size() - 2))), {}});
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || out.empty()) continue;
    out.back().values.emplace(std::string(trim(line.substr(0, eq))),
                              std::string(trim(line.substr(eq + 1))));
  }
  return out;
}

// An absolute path stays as it is even when marked relative. For example, folder "/h/.thunderbird"
// and path "x.default" give "/h/.thunderbird/x.default".
std::string joined(const std::string& folder, const std::string& path, bool relative) {
  if (!relative || (!path.empty() && path[0] == '/')) return path;
  return folder + (folder.ends_with('/') ? "" : "/") + path;
}

// ---- prefs.js ----------------------------------------------------------------

// Mozilla's preference syntax, read as its own reader does, without the
// parts a calendar's preferences never need (floats are read as nothing).
class PrefsReader {
 public:
  PrefsReader(std::string_view text, Prefs& prefs) : s_(text), prefs_(prefs) {}

  // The loop always moves forward: a failed statement resumes past its next ';', or at least one
  // byte past where it began. Parsing continues after bad input and never throws for it.
  void run() {
    while (skipSpace(), pos_ < s_.size()) {
      const std::size_t start = pos_;
      if (!statement()) {
        // Skip to the end of the statement, and past it.
        pos_ = std::max(pos_, start + 1);
        while (pos_ < s_.size() && s_[pos_] != ';') ++pos_;
        ++pos_;
      }
    }
  }

 private:
  // Only user_pref, pref and sticky_pref statements are kept. A later statement for the same name
  // replaces an earlier one.
  bool statement() {
    const std::string_view word = identifier();
    if (word != "user_pref" && word != "pref" && word != "sticky_pref") return false;
    if (!punct('(')) return false;
    std::string name;
    if (!string(name) || !punct(',')) return false;
    // Into the map's own slot: GCC 12 warns wrongly about a variant with a
    // string moved through an optional.
    PrefValue value;
    // this-> is needed because the local variable named value hides the member function.
    if (!this->value(value)) return false;
    // Attributes of pref(): `, locked` or `, sticky`.
    while (punct(',')) {
      const std::string_view attribute = identifier();
      if (attribute != "locked" && attribute != "sticky") return false;
    }
    if (!punct(')') || !punct(';')) return false;
    prefs_.insert_or_assign(std::move(name), std::move(value));
    return true;
  }

  // Strings, integers and true/false are accepted. A float such as 1.5 reads as the integer 1,
  // then the ')' check fails on '.', so the whole statement is skipped.
  bool value(PrefValue& out) {
    skipSpace();
    if (pos_ >= s_.size()) return false;
    const char c = s_[pos_];
    if (c == '"' || c == '\'') {
      std::string& text = out.emplace<std::string>();
      return string(text);
    }
    if (c == '-' || c == '+' || (c >= '0' && c <= '9')) {
      const auto n = integer();
      if (n) out.emplace<std::int64_t>(*n);
      return n.has_value();
    }
    const std::string_view word = identifier();
    if (word != "true" && word != "false") return false;
    out.emplace<bool>(word == "true");
    return true;
  }

  // The caller guarantees pos_ is in range. Values run from -2147483648 to 2147483647.
  // "2147483648" fails, while "-2147483648" passes because 2^31 is allowed only when negative. A
  // sign with no digits fails.
  std::optional<std::int64_t> integer() {
    bool negative = false;
    if (s_[pos_] == '-' || s_[pos_] == '+') negative = s_[pos_++] == '-';
    std::uint64_t n = 0;
    const std::size_t digits = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      n = n * 10 + static_cast<std::uint64_t>(s_[pos_++] - '0');
      if (n > (1ULL << 31)) return std::nullopt;  // Mozilla's are 32-bit
    }
    if (pos_ == digits || (!negative && n == (1ULL << 31))) return std::nullopt;
    const auto v = static_cast<std::int64_t>(n);
    return negative ? -v : v;
  }

  // Input without a closing quote, or ending right after a backslash, fails. \xHH is taken as a
  // code point and written as UTF-8, so \xe9 becomes the two bytes of U+00E9.
  bool string(std::string& out) {
    skipSpace();
    if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) return false;
    const char quote = s_[pos_++];
    while (pos_ < s_.size()) {
      const char c = s_[pos_++];
      if (c == quote) return true;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= s_.size()) return false;
      const char e = s_[pos_++];
      switch (e) {
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'x': {
          const auto v = hex(2);
          if (!v) return false;
          common::appendUtf8(out, static_cast<UChar32>(*v));
          break;
        }
        case 'u': {
          auto v = hex(4);
          if (!v) return false;
          // A surrogate pair is one character; a lone surrogate is U+FFFD.
          if (*v >= 0xd800 && *v < 0xdc00 && s_.substr(pos_, 2) == "\\u") {
            pos_ += 2;
            const auto low = hex(4);
            if (!low) return false;
            v = *low >= 0xdc00 && *low < 0xe000 ? 0x10000 + ((*v - 0xd800) << 10) + (*low - 0xdc00)
                                                : 0xfffd;
          }
          if (*v >= 0xd800 && *v < 0xe000) v = 0xfffd;
          common::appendUtf8(out, static_cast<UChar32>(*v));
          break;
        }
        default:
          out.push_back(e);
          break;  // \" \' \\ and the rest as written
      }
    }
    return false;
  }

  // Exactly `digits` hex digits must be present. Too few remaining bytes, or a non-hex character,
  // gives nothing.
  std::optional<std::uint32_t> hex(int digits) {
    if (pos_ + static_cast<std::size_t>(digits) > s_.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < digits; ++i) {
      const int digit = common::hexDigitValue(s_[pos_++]);
      if (digit < 0) return std::nullopt;
      v = (v << 4) | static_cast<std::uint32_t>(digit);
    }
    return v;
  }

  // Only ASCII letters and '_' are read, never digits. The result is empty when the next character
  // is anything else.
  std::string_view identifier() {
    skipSpace();
    const std::size_t start = pos_;
    while (pos_ < s_.size() && ((s_[pos_] >= 'a' && s_[pos_] <= 'z') ||
                                (s_[pos_] >= 'A' && s_[pos_] <= 'Z') || s_[pos_] == '_')) {
      ++pos_;
    }
    return s_.substr(start, pos_ - start);
  }

  bool punct(char c) {
    skipSpace();
    if (pos_ >= s_.size() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  void skipSpace() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (c == '#' || s_.substr(pos_, 2) == "//") {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else if (s_.substr(pos_, 2) == "/*") {
        const std::size_t end = s_.find("*/", pos_ + 2);
        pos_ = end == std::string_view::npos ? s_.size() : end + 2;
      } else {
        return;
      }
    }
  }

  const std::string_view s_;
  Prefs& prefs_;
  std::size_t pos_ = 0;
};

// ---- the registry ----------------------------------------------------------------

const PrefValue* find(const Prefs& prefs, const std::string& name) {
  const auto it = prefs.find(name);
  return it == prefs.end() ? nullptr : &it->second;
}

// Gives an empty string when the pref is absent or holds a bool or an integer.
std::string stringPref(const Prefs& prefs, const std::string& name) {
  const PrefValue* v = find(prefs, name);
  return v != nullptr && std::holds_alternative<std::string>(*v) ? std::get<std::string>(*v) : "";
}

// The string "true" also counts as true. Integers and absent prefs count as false.
bool boolPref(const Prefs& prefs, const std::string& name) {
  const PrefValue* v = find(prefs, name);
  if (v == nullptr) return false;
  if (const bool* b = std::get_if<bool>(v)) return *b;
  if (const std::string* s = std::get_if<std::string>(v)) return *s == "true";
  return false;
}

// Only `s` is folded to lower case, so `prefix` must be written in lower case.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] + 32) : s[i];
    if (c != prefix[i]) return false;
  }
  return true;
}

// The local path of a file: URI (file:///p or file://localhost/p), percent
// escapes decoded; nothing for any other URI.
std::optional<std::string> filePath(std::string_view uri) {
  if (!startsWithNoCase(uri, "file://")) return std::nullopt;
  uri.remove_prefix(7);
  // Removing nine characters keeps the '/' after "localhost".
  if (startsWithNoCase(uri, "localhost/")) uri.remove_prefix(9);
  if (uri.empty() || uri[0] != '/') return std::nullopt;
  uri = uri.substr(0, uri.find_first_of("?#"));
  std::string out;
  for (std::size_t i = 0; i < uri.size(); ++i) {
    if (const std::optional<char> byte = common::escapeAt(uri, i)) {
      out.push_back(*byte);
      i += 2;
    } else {
      out.push_back(uri[i]);
    }
  }
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

// kind stays at its default for an unknown type, and for an ics URI that is neither a file nor
// http or webcal. events follows its own order: storage, then a local file, then caching. A caldav
// calendar with caching on therefore reads from the cache.
RegistryCalendar calendarOf(const Prefs& prefs, const std::string& id) {
  const std::string base = "calendar.registry." + id + ".";
  RegistryCalendar c;
  c.id = id;
  c.title = stringPref(prefs, base + "name");
  c.writable = !boolPref(prefs, base + "readOnly");
  const std::string type = stringPref(prefs, base + "type");
  const std::string uri = stringPref(prefs, base + "uri");
  const bool cached =
      boolPref(prefs, base + "cache.enabled") || boolPref(prefs, base + "cache.always");
  const auto file = type == "ics" ? filePath(uri) : std::nullopt;
  if (type == "storage") {
    c.kind = CalendarKind::local;
  } else if (type == "caldav") {
    c.kind = CalendarKind::calDav;
  } else if (type == "ics" && file) {
    c.kind = CalendarKind::local;
  } else if (type == "ics" && (startsWithNoCase(uri, "http") || startsWithNoCase(uri, "webcal"))) {
    c.kind = CalendarKind::subscription;
  }
  if (type == "storage") {
    c.events = Events::local;
  } else if (file) {
    c.events = Events::file;
    c.file = *file;
  } else if (cached) {
    c.events = Events::cache;
  }
  const std::string key = stringPref(prefs, base + "imip.identity.key");
  if (!key.empty()) c.identityAddress = stringPref(prefs, "mail.identity." + key + ".useremail");
  return c;
}

}  // namespace

// No candidates when "~" comes back unexpanded or empty. The three folders are returned in this
// fixed order.
std::vector<std::string> profileFolderCandidates(const sources::Host& host) {
  const std::string home = sources::expandUser("~", host);
  if (home == "~" || home.empty()) return {};
  const std::string base = home.ends_with('/') ? home : home + "/";
  return {base + ".thunderbird", base + "snap/thunderbird/common/.thunderbird",
          base + ".var/app/org.mozilla.Thunderbird/.thunderbird"};
}

// The first Install section with a non-empty Default decides. An Install section without one ends
// that search. A Default path with no matching Profile section is joined as relative. After that
// comes a Profile marked Default=1, then the only profile if there is exactly one.
std::optional<std::string> profileDirectory(std::string_view profilesIni,
                                            const std::string& folder) {
  const std::vector<Section> sections = iniSections(profilesIni);
  std::vector<const Section*> profiles;
  for (const Section& s : sections) {
    if (s.name.starts_with("Profile") && !s.value("Path").empty()) profiles.push_back(&s);
  }
  const auto relative = [](const Section& s) { return s.value("IsRelative") == "1"; };
  for (const Section& s : sections) {
    if (!s.name.starts_with("Install")) continue;
    const std::string path = s.value("Default");
    if (path.empty()) break;
    // The profile's own section says whether its path is relative.
    for (const Section* p : profiles) {
      if (p->value("Path") == path) return joined(folder, path, relative(*p));
    }
    return joined(folder, path, true);
  }
  for (const Section* p : profiles) {
    if (p->value("Default") == "1") return joined(folder, p->value("Path"), relative(*p));
  }
  if (profiles.size() == 1)
    return joined(folder, profiles[0]->value("Path"), relative(*profiles[0]));
  return std::nullopt;
}

void readPrefs(std::string_view text, Prefs& prefs) { PrefsReader(text, prefs).run(); }

// The ids come from keys of the form calendar.registry.<id>.<name>, found by scanning the sorted
// map from the prefix. Ids listed in calendar.list.sortOrder come first, each once; the rest
// follow alphabetically. For example, sortOrder "b x a" with ids a, b, c gives b, a, c, and the
// unknown x is skipped.
std::vector<RegistryCalendar> registryCalendars(const Prefs& prefs) {
  static constexpr std::string_view kPrefix = "calendar.registry.";
  std::vector<std::string> ids;
  std::set<std::string, std::less<>> known;
  for (auto it = prefs.lower_bound(kPrefix); it != prefs.end() && it->first.starts_with(kPrefix);
       ++it) {
    const std::string_view rest = std::string_view(it->first).substr(kPrefix.size());
    const std::size_t dot = rest.find('.');
    if (dot == 0 || dot == std::string_view::npos) continue;
    if (known.emplace(rest.substr(0, dot)).second) ids.emplace_back(rest.substr(0, dot));
  }
  std::sort(ids.begin(), ids.end());
  // Thunderbird's own order of its calendar list first.
  std::vector<std::string> ordered;
  const std::string sortOrder = stringPref(prefs, "calendar.list.sortOrder");
  for (std::size_t pos = 0; pos < sortOrder.size();) {
    std::size_t end = sortOrder.find(' ', pos);
    if (end == std::string::npos) end = sortOrder.size();
    std::string id = sortOrder.substr(pos, end - pos);
    if (known.count(id) > 0 && std::find(ordered.begin(), ordered.end(), id) == ordered.end()) {
      ordered.push_back(std::move(id));
    }
    pos = end + 1;
  }
  for (std::string& id : ids) {
    if (std::find(ordered.begin(), ordered.end(), id) == ordered.end()) ordered.push_back(id);
  }
  std::vector<RegistryCalendar> out;
  for (const std::string& id : ordered) {
    // Disabled calendars are left out of the result but still take part in the ordering above.
    if (boolPref(prefs, "calendar.registry." + id + ".disabled")) continue;
    // An id that only holds leftovers of a removed calendar has no type.
    if (stringPref(prefs, "calendar.registry." + id + ".type").empty()) continue;
    out.push_back(calendarOf(prefs, id));
  }
  return out;
}

// user.js is read after prefs.js, so its values override. A file that cannot be read is skipped.
std::vector<RegistryCalendar> readRegistry(const sources::Host& host, const std::string& profile) {
  try {
    Prefs prefs;
    for (const char* name : {"/prefs.js", "/user.js"}) {
      if (const auto text = host.readFile(profile + name)) readPrefs(*text, prefs);
    }
    return registryCalendars(prefs);
  } catch (...) {
    return {};
  }
}

// The first folder that has a profiles.ini decides the result, even when no profile can be chosen
// from it. Later folders are not tried.
std::optional<std::string> findProfile(const sources::Host& host) {
  try {
    for (const std::string& folder : profileFolderCandidates(host)) {
      const auto ini = host.readFile(folder + "/profiles.ini");
      if (ini) return profileDirectory(*ini, folder);
    }
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace calendar::thunderbird
