// Compact JSON text in the form the host application has always received:
// no white space between tokens, and every solidus inside a string written
// as "\/".
#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <optional>
#include <string>

namespace common {

// The deepest nesting of arrays and objects that jsonText writes (the
// outermost counts as one). The
// serialiser recurses once per level, and a line may be written from a
// thread with a small stack; no message of these programs comes near it.
inline constexpr std::size_t maxJsonDepth = 512;

namespace detail {

// Whether `value`, at nesting level `depth`, can be written as it is: nested
// at most maxJsonDepth deep and holding no NaN or infinite number (the
// serialiser would write null for one, silently changing the value). The
// recursion stops at maxJsonDepth + 1 levels, however deep the value, so an
// object nested a million deep is refused, not overflowing the stack; and it
// allocates nothing, as it runs for every line written.
inline bool writable(const nlohmann::json& value, std::size_t depth = 1) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (!value.is_structured()) return true;
  if (depth > maxJsonDepth) return false;
  for (const auto& child : value) {
    if (!writable(child, depth + 1)) return false;
  }
  return true;
}

}  // namespace detail

// Returns the compact text of `value`, or nothing when it cannot be written:
// a string that is not valid UTF-8, a NaN or infinite number, or nesting
// deeper than maxJsonDepth. Never throws.
inline std::optional<std::string> jsonText(const nlohmann::json& value) {
  std::string text;
  try {
    if (!detail::writable(value)) return std::nullopt;
    text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  // In compact output a solidus can only stand inside a string, so every one
  // is escaped.
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    if (c == '/') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace common
