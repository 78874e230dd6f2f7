// Any bytes as a prefs.js. Oracle: what is read, written back as prefs.js
// writes it, reads back the same; and the registry made of it names only
// calendars that have a type.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "calendar/thunderbird/ThunderbirdProfile.h"

namespace {

[[noreturn]] void fail(int line) {
  std::fprintf(stderr, "oracle failed at line %d\n", line);
  std::abort();
}
#define check(ok) ((ok) ? (void)0 : fail(__LINE__))

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace calendar::thunderbird;
  Prefs prefs;
  readPrefs(std::string_view(reinterpret_cast<const char*>(data), size), prefs);
  std::string written;
  for (const auto& [name, value] : prefs) {
    written += "user_pref(" + quoted(name) + ", ";
    if (const auto* s = std::get_if<std::string>(&value)) written += quoted(*s);
    if (const auto* i = std::get_if<std::int64_t>(&value)) written += std::to_string(*i);
    if (const auto* b = std::get_if<bool>(&value)) written += *b ? "true" : "false";
    written += ");\n";
  }
  Prefs again;
  readPrefs(written, again);
  check(again == prefs);
  for (const RegistryCalendar& c : registryCalendars(prefs)) {
    check(!c.id.empty() && c.id.find('.') == std::string::npos);
    const auto kind = static_cast<std::int64_t>(c.kind);
    check(kind >= -1 && kind <= 3);
    check(c.events != Events::file || (!c.file.empty() && c.file[0] == '/'));
  }
  return 0;
}
