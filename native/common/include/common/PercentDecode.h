// %XX escapes, as URLs and D-Bus addresses write bytes that may not stand
// for themselves.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common {

// The value of a hexadecimal digit, either case; -1 for any other character.
inline int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte an escape %XX at `text[i]` stands for; nothing when there is no
// such escape there.
inline std::optional<char> escapeAt(std::string_view text, std::size_t i) {
  if (i >= text.size() || text.size() - i < 3 || text[i] != '%') return std::nullopt;
  const int high = hexDigitValue(text[i + 1]), low = hexDigitValue(text[i + 2]);
  if (high < 0 || low < 0) return std::nullopt;
  return static_cast<char>(high * 16 + low);
}

// `text` with every %XX (two hexadecimal digits, either case) replaced by
// the byte it names; nothing when a % is not followed by two such digits.
// Says nothing of what the bytes are: a caller that needs text checks them.
inline std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    const std::optional<char> byte = escapeAt(text, i);
    if (!byte) return std::nullopt;
    out += *byte;
    i += 2;
  }
  return out;
}

}  // namespace common
