// UTF-8 repair: every text the programs write is valid UTF-8, whatever the
// bytes they were given. ICU decides what a valid sequence is and what one
// ill-formed piece is (a maximal subpart, as Unicode recommends), so that the
// calendar store, the model client and datewise replace alike.
#pragma once

#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace common {

// Whether a NUL byte is kept or replaced as well: C libraries such as the
// iCalendar parser read C strings, where a NUL would silently cut the rest of
// the text away.
enum class Nul { keep, replace };

namespace detail {

// The length of the ASCII run at the start of `text` (NUL counted as ASCII),
// eight bytes at a time: most text is ASCII, and this is the whole cost of
// checking it.
inline std::size_t asciiPrefix(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

}  // namespace detail

// The length of the valid prefix of `text`: all of it when `text` is valid
// UTF-8 (and, with Nul::replace, holds no NUL).
inline std::size_t validUtf8Prefix(std::string_view text, Nul nul = Nul::keep) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int64_t>(text.size());
  std::int64_t i = 0;
  while (i < length) {
    const std::int64_t start = i;
    i += static_cast<std::int64_t>(detail::asciiPrefix(text.substr(static_cast<std::size_t>(i))));
    if (nul == Nul::replace) {
      const void* zero = std::memchr(bytes + start, 0, static_cast<std::size_t>(i - start));
      if (zero != nullptr)
        return static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - bytes);
    }
    if (i == length) break;
    const std::int64_t at = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return static_cast<std::size_t>(at);
  }
  return text.size();
}

inline bool isValidUtf8(std::string_view text, Nul nul = Nul::keep) {
  return validUtf8Prefix(text, nul) == text.size();
}

// `text` with every ill-formed piece (and, with Nul::replace, every NUL byte)
// replaced by U+FFFD.
inline std::string repairUtf8(std::string_view text, Nul nul = Nul::keep) {
  std::size_t valid = validUtf8Prefix(text, nul);
  if (valid == text.size()) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  while (true) {
    out.append(text.substr(0, valid));
    text.remove_prefix(valid);
    if (text.empty()) return out;
    // One replacement for the piece that starts here.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    std::int64_t i = 0;
    UChar32 c = 0;
    U8_NEXT(bytes, i, static_cast<std::int64_t>(text.size()), c);
    out.append("\xEF\xBF\xBD");
    text.remove_prefix(static_cast<std::size_t>(i));
    valid = validUtf8Prefix(text, nul);
  }
}

// Appends the UTF-8 bytes of `code`; U+FFFD for a surrogate or a value
// beyond U+10FFFF, which have none.
inline void appendUtf8(std::string& out, UChar32 code) {
  if (code < 0 || code > 0x10FFFF || U_IS_SURROGATE(code)) code = 0xFFFD;
  std::uint8_t bytes[U8_MAX_LENGTH];
  std::int32_t length = 0;
  U8_APPEND_UNSAFE(bytes, length, code);
  out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

}  // namespace common
