// Compact JSON text written as it goes, for the one line a lookup prints:
// building that line as a tree of objects first and then serialising it
// cost a third of a lookup's instructions. The text is byte for byte what
// common::jsonText gives for the same value when keys are written in byte
// order (the order its objects keep): no white space, every solidus written
// as "\/", control characters as nlohmann-json escapes them, and a string
// that is not valid UTF-8 failing the whole text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/Utf8.h"

namespace datewise {

class JsonWriter {
 public:
  JsonWriter& beginObject() { return open('{'); }
  JsonWriter& endObject() { return close('}'); }
  JsonWriter& beginArray() { return open('['); }
  JsonWriter& endArray() { return close(']'); }

  // An object's key; its value comes next. Keys must come in byte order, and
  // are this program's own names: plain ASCII letters, written as they are.
  JsonWriter& key(std::string_view name) {
    separate();
    text_ += '"';
    text_ += name;
    text_ += "\":";
    afterOpen_ = true;
    return *this;
  }

  JsonWriter& string(std::string_view value) {
    separate();
    quoted(value);
    return *this;
  }

  JsonWriter& integer(std::int64_t value) {
    separate();
    text_ += std::to_string(value);
    return *this;
  }

  JsonWriter& boolean(bool value) {
    separate();
    text_ += value ? "true" : "false";
    return *this;
  }

  // The text so far; nothing once a string was not valid UTF-8.
  std::optional<std::string> text() && {
    if (failed_) return std::nullopt;
    return std::move(text_);
  }

 private:
  JsonWriter& open(char bracket) {
    separate();
    text_ += bracket;
    afterOpen_ = true;
    return *this;
  }

  JsonWriter& close(char bracket) {
    text_ += bracket;
    afterOpen_ = false;
    return *this;
  }

  void separate() {
    if (!afterOpen_) text_ += ',';
    afterOpen_ = false;
  }

  static bool needsEscape(char c) {
    return c == '"' || c == '\\' || c == '/' || static_cast<unsigned char>(c) < 0x20;
  }

  void quoted(std::string_view value) {
    if (!common::isValidUtf8(value)) failed_ = true;
    text_ += '"';
    std::size_t run = 0;  // the start of the bytes written as they are
    for (std::size_t i = 0; i < value.size(); ++i) {
      const char c = value[i];
      if (!needsEscape(c)) continue;
      text_.append(value.substr(run, i - run));
      run = i + 1;
      switch (c) {
        case '"':
          text_ += "\\\"";
          break;
        case '\\':
          text_ += "\\\\";
          break;
        case '/':
          text_ += "\\/";
          break;
        case '\b':
          text_ += "\\b";
          break;
        case '\f':
          text_ += "\\f";
          break;
        case '\n':
          text_ += "\\n";
          break;
        case '\r':
          text_ += "\\r";
          break;
        case '\t':
          text_ += "\\t";
          break;
        default: {
          constexpr char kHex[] = "0123456789abcdef";
          const char escape[] = {'\\',
                                 'u',
                                 '0',
                                 '0',
                                 kHex[static_cast<unsigned char>(c) >> 4],
                                 kHex[static_cast<unsigned char>(c) & 0xf]};
          text_.append(escape, sizeof escape);
        }
      }
    }
    text_.append(value.substr(run));
    text_ += '"';
  }

  std::string text_;
  bool afterOpen_ = true;
  bool failed_ = false;
};

}  // namespace datewise
