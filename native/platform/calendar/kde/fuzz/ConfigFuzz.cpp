// KDE's configuration readers. Any text is read without harm; and a value
// written as KDE writes it (every byte of the input as a \xHH escape in a
// KConfig file; every character of its UTF-8 repair as a \xHHHH UTF-16 escape
// in Qt's INI form, a leading "@" doubled) reads back as the value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "calendar/StoreText.h"
#include "calendar/kde/KdeResources.h"

#define require(condition)                                        \
  if (!(condition)) {                                             \
    std::fprintf(stderr, "oracle failed at line %d\n", __LINE__); \
    std::abort();                                                 \
  }

namespace {

using calendar::sources::Host;

const Host& host() {
  static const Host& h =
      *new Host{[](const std::string& name) -> std::optional<std::string> {
                  if (name == "HOME") return "/home/user";
                  if (name == "SET") return "value";
                  return std::nullopt;
                },
                [](const std::string&) -> std::optional<std::string> { return "/home/user"; },
                [](const std::string&) { return std::vector<std::string>(); },
                [](const std::string&) { return false; },
                [](const std::string&) -> std::optional<std::string> { return std::nullopt; },
                {}};
  return h;
}

std::string hex(unsigned value, int digits) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%0*x", digits, value);
  return buffer;
}

// Qt's escapes of a valid UTF-8 text: each character's UTF-16 code units.
std::string qtEscaped(const std::string& utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::uint32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (int k = 1; k < length; ++k)
      c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += static_cast<std::size_t>(length);
    if (c >= 0x10000) {
      out += "\\x" + hex(0xD800 + ((c - 0x10000) >> 10), 4);
      out += "\\x" + hex(0xDC00 + ((c - 0x10000) & 0x3FF), 4);
    } else {
      out += "\\x" + hex(c, 4);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  using namespace calendar::kde;

  // Anything at all, as each file.
  (void)kconfigEntry(text, "General", "Path", host());
  (void)settingsEntry(text, "Agent", "Name");
  (void)agentInstances(text);
  (void)userAddresses(text, text, host());
  const Instance instance{"akonadi_ical_resource_0", "akonadi_ical_resource"};
  (void)fileResource(instance, text, text, host());

  // The input as a value, escaped as the programs write it.
  std::string kconfig = "[General]\nPath=";
  for (const unsigned char c : text) kconfig += "\\x" + hex(c, 2);
  kconfig += "\n";
  require(kconfigEntry(kconfig, "General", "Path", host()) == text);

  // Qt writes a string that begins with "@" with a second one before it, so
  // that it is not read as a typed value.
  const std::string utf8 = calendar::repairUtf8(text);
  const std::string written = utf8.starts_with('@') ? "@" + utf8 : utf8;
  const std::string ini = "[Agent]\nName=\"" + qtEscaped(written) + "\"\n";
  require(settingsEntry(ini, "Agent", "Name") == utf8);
  return 0;
}
