// Any bytes as a calendar file's text. Oracle: repairText gives valid UTF-8
// without NUL, unfolds exactly as a plain reference does, and leaves no
// property with more than kMaxParameters parameters; and it takes one pass
// (the reference is quadratic, so inputs stay small).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "calendar/ics/ContentLines.h"
#include "common/Utf8.h"

namespace {

// RFC 5545's unfolding as written: a line end (CRLF, or LF alone) followed
// by one space or tab is removed.
std::string unfoldByTheBook(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto wsp = [&](std::size_t at) {
      return at < in.size() && (in[at] == ' ' || in[at] == '\t');
    };
    if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n' && wsp(i + 2)) {
      i += 2;
    } else if (in[i] == '\n' && wsp(i + 1)) {
      i += 1;
    } else {
      out += in[i];
    }
  }
  return out;
}

// Semicolons outside quotes before a line's first colon outside quotes.
std::size_t parametersOf(std::string_view line) {
  std::size_t count = 0;
  bool quoted = false;
  for (const char c : line) {
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    if (c == ':') break;
    count += c == ';';
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = calendar::repairText(std::string(bytes));
  check(common::isValidUtf8(text, common::Nul::replace));
  std::size_t semicolons = 0;
  for (const char c : bytes) semicolons += c == ';';
  if (semicolons <= calendar::kMaxParameters) {
    // Nothing to cut: the text is the reference's unfolding, repaired.
    check(text == common::repairUtf8(unfoldByTheBook(bytes), common::Nul::replace));
  }
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    check(parametersOf(std::string_view(text).substr(pos, end - pos)) <= calendar::kMaxParameters);
    pos = end + 1;
  }
  return 0;
}
