// A whole (not streamed) chat completion read as it arrives, keeping only
// what the reply needs: choices[0].message.content and the error messages a
// server may send, plus the first bytes for a description. Pure.
//
// Written by hand because the JSON parser we have (nlohmann-json) reads a
// whole text, not one that arrives in pieces: with it a body would have to be
// kept whole, and a 1 GiB body would cost 1 GiB for a reply of a few words.
// It accepts exactly RFC 8259 JSON text, as that parser does, which the fuzz
// target fuzz_reply_scanner checks against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/LanguageModel.h"

namespace model::wire {

class ReplyScanner {
 public:
  // Reads the next bytes of the body. Returns false once the body can no
  // longer be a JSON object and what a description of it shows is known: the
  // rest need not be read. The description is excerpt() of the whole body.
  bool feed(std::string_view bytes);

  // The end of the body: the content of choices[0].message, or the failure
  // the body reports (an "error" member; text that is not a JSON object; no
  // string content).
  Response finish();

  // Whether the body has stopped being a JSON object.
  bool failed() const { return state_ == State::failed; }

 private:
  enum class State {
    value,
    keyOrEnd,
    key,
    colon,
    valueOrEnd,
    afterValue,
    done,
    string,
    number,
    literal,
    failed,
  };
  enum class Place { other, content, errorText, message, key };
  struct Level {            // the first levels, which the reply's strings sit in
    std::string key;        // an object's current key
    std::string at;         // the key it sits at in its object parent
    std::size_t index = 0;  // its index in its array parent
    std::size_t next = 0;   // an array's next index
  };

  bool step(unsigned char c);
  bool startValue(unsigned char c);
  bool stringByte(unsigned char c);
  bool numberByte(unsigned char c);
  void integerDigit(unsigned char c);
  void fractionDigit(unsigned char c);
  bool numberFits();
  bool endValue();
  bool open(bool array);
  bool close(bool array);
  Place place();
  void put(unsigned char c);
  void append(std::uint32_t codePoint);
  bool fail();

  State state_ = State::value;
  std::vector<bool> arrays_;   // one bit a level: whether it is an array
  std::vector<Level> levels_;  // the first `pathDepth` levels only
  bool rootSeen_ = false;

  // The string being read.
  Place target_ = Place::other;
  std::string* into_ = nullptr;
  std::string keyText_;
  int escape_ = 0;  // 0 none, 1 after '\', 2.. reading \u digits
  std::uint32_t unit_ = 0;
  std::uint32_t highSurrogate_ = 0;
  bool wantLow_ = false;
  int continuation_ = 0;                    // UTF-8 bytes still due
  unsigned char low_ = 0x80, high_ = 0xBF;  // the range of the next one

  // The number or literal being read: its significant digits (the first
  // ones), the power of ten they are to be multiplied by, and its exponent.
  int numberState_ = 0;
  std::string digits_;
  std::int64_t shift_ = 0;
  std::int64_t exponent_ = 0;
  bool exponentNegative_ = false;
  const char* literal_ = nullptr;

  std::optional<std::string> content_;
  std::optional<std::string> errorText_;
  std::optional<std::string> message_;
  bool sawError_ = false;
  std::string bodyExcerpt() const;

  std::string head_;            // the first bytes, for the description
  bool textAfterHead_ = false;  // text other than line ends and spaces follows head_
};

}  // namespace model::wire
