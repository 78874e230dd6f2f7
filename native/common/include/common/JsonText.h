// Compact JSON text in the form the host application has always received:
// no white space between tokens, and every solidus inside a string written
// as "\/".
#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace common {

// The deepest nesting of arrays and objects that jsonText writes (the
// outermost counts as one). The
// serialiser recurses once per level, and a line may be written from a
// thread with a small stack; no message of these programs comes near it.
inline constexpr std::size_t maxJsonDepth = 512;

namespace detail {

// Whether `value` can be written as it is: nested at most maxJsonDepth deep
// and holding no NaN or infinite number (the serialiser would write null for
// one, silently changing the value). Walks without recursion, so that an
// object nested a million deep is measured, not overflowing the stack.
inline bool writable(const nlohmann::json& value) {
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (node->is_number_float() && !std::isfinite(node->get<double>())) return false;
    if (!node->is_structured()) continue;
    if (depth > maxJsonDepth) return false;
    for (const auto& child : *node) pending.emplace_back(&child, depth + 1);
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
