/*
 * A JSON scanner that takes a body in pieces and keeps only what a reply needs. feed() keeps the
 * first excerptLimit bytes in head_ for descriptions and passes each byte to step(), a state
 * machine over State that checks the grammar. arrays_ records the nesting, and for the first
 * pathDepth levels levels_ records keys and array indices. When a value starts, place() uses that
 * path to decide whether it is choices[0].message.content, a top-level "error" or "message", or
 * error.message; only strings at those places are copied, through into_, into content_, errorText_
 * or message_. finish() is called after the last feed() and turns the final state into the content
 * or a Failure.
 */
#include "ReplyScanner.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "ChatWire.h"
#include "common/Utf8.h"

namespace model::wire {

namespace {

// The reply's strings sit at most this deep: choices[0].message.content.
constexpr std::size_t pathDepth = 4;
// Keys compared with longer than this are none of the ones looked for.
constexpr std::size_t keyBytes = 8;

// Digits past these decide nothing about whether a number fits a double.
constexpr std::size_t significantDigits = 800;
// exponent_ is clamped to this so that exponent_ * 10 and the sum in numberFits() cannot overflow
// an int64; an exponent this large already puts any nonzero number far outside a double's range.
constexpr std::int64_t maxExponent = 1000000000;

// Only the four whitespace bytes JSON allows count here; \f and \v are not among them, unlike
// isspace().
bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns -1 for a byte that is not a hex digit, which stringByte() treats as a failure.
int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// head_ never holds more than excerptLimit bytes, and before is at most excerptLimit, so the
// subtraction cannot wrap.
bool ReplyScanner::feed(std::string_view bytes) {
  const std::size_t before = head_.size();
  head_.append(bytes.substr(0, excerptLimit - before));
  // Only bytes past the head are checked, and textAfterHead_ stays true once set. For example,
  // with a limit of 200, 150 bytes held and an 80-byte piece, 50 bytes join the head and the last
  // 30 are checked. A tab counts as text, because only \n, \r and space are skipped.
  if (!textAfterHead_ && before + bytes.size() > excerptLimit) {
    const std::string_view after = bytes.substr(excerptLimit - before);
    textAfterHead_ = after.find_first_not_of("\n\r ") != std::string_view::npos;
  }
  // Bytes after the first failing one are not scanned, though they may still fill head_.
  for (const char c : bytes) {
    if (state_ == State::failed || !step(static_cast<unsigned char>(c))) break;
  }
  // After a failure the body is read on until the description is known.
  return state_ != State::failed || !textAfterHead_;
}

// Must come after the last feed(). A body that ends inside a value, such as a truncated string, is
// not in the done state, so it is reported as invalid.
Response ReplyScanner::finish() {
  if (state_ != State::done) return Failure{"invalid response: " + bodyExcerpt()};
  // An "error" member outranks content, even when its value is null or a number. For example,
  // {"choices":[…],"error":null} yields the body's excerpt.
  if (sawError_) {
    if (errorText_) return Failure{common::repairUtf8(*errorText_)};
    if (message_) return Failure{common::repairUtf8(*message_)};
    return Failure{bodyExcerpt()};
  }
  // content_ is empty when no string was read at choices[0].message.content, or when a later
  // member replaced it.
  if (!content_) return Failure{"invalid response: " + bodyExcerpt()};
  return std::move(*content_);
}

// excerpt() of the whole body, from its first bytes and whether text follows.
std::string ReplyScanner::bodyExcerpt() const {
  // With only blanks after the head, excerpt() decides how the head is shortened; otherwise the
  // head is marked as cut with "...".
  if (!textAfterHead_) return excerpt(head_);
  return common::repairUtf8(head_) + "...";
}

// Consumes one byte and returns false only on failure. Inside strings, numbers and literals, the
// byte goes to that value's own handler.
bool ReplyScanner::step(unsigned char c) {
  switch (state_) {
    case State::value:
      return isSpace(c) || startValue(c);
    case State::keyOrEnd:
      if (c == '}') return close(false);
      // keyOrEnd follows '{' and accepts '}' as well as a key; key follows ',' and does not, so
      // {"a":1,} fails.
      [[fallthrough]];
    case State::key:
      if (isSpace(c)) return true;
      if (c != '"') return fail();
      state_ = State::string;
      target_ = Place::key;
      keyText_.clear();
      // Keys are collected through the same into_ path as values; put() caps their length.
      into_ = &keyText_;
      return true;
    case State::colon:
      if (isSpace(c)) return true;
      if (c != ':') return fail();
      state_ = State::value;
      return true;
    case State::valueOrEnd:
      if (isSpace(c)) return true;
      if (c == ']') return close(true);
      return startValue(c);
    case State::afterValue:
      if (isSpace(c)) return true;
      if (c == ',') {
        // A comma in an array expects a value, and in an object a key. ',]' fails because ']'
        // cannot start a value.
        state_ = arrays_.back() ? State::value : State::key;
        return true;
      }
      if (c == '}' || c == ']') return close(c == ']');
      return fail();
    case State::done:
      // Only whitespace may follow the root object, so {…} trailing fails here.
      return isSpace(c) || fail();
    case State::string:
      return stringByte(c);
    case State::number:
      return numberByte(c);
    case State::literal:
      // literal_ points at the letters still due after the first one. For example, 'n' leaves
      // "ull", and the value ends when the terminating '\0' is reached.
      if (c != static_cast<unsigned char>(*literal_)) return fail();
      if (*++literal_ == '\0') endValue();
      return true;
    case State::failed:
      return false;
  }
  // A state outside the enumerators fails.
  return fail();
}

bool ReplyScanner::startValue(unsigned char c) {
  // Only an object can be a reply; anything else fails at its first byte.
  if (!rootSeen_) {
    rootSeen_ = true;
    // A root array, string, number or literal fails at its first byte, as in "[1]" or "not json".
    if (c != '{') return fail();
  }
  if (c == '{' || c == '[') return open(c == '[');
  // place() runs for every value, since it also advances array indices. A value at content that is
  // not a string clears content_, so {"content":7} after {"content":"a"} leaves no content.
  const Place where = place();
  if (where == Place::content) content_.reset();
  if (c == '"') {
    state_ = State::string;
    target_ = where;
    // emplace() engages the optional even for "", so an empty string is still content. Strings at
    // other places get a null into_, which validates their bytes but keeps none of them.
    into_ = where == Place::content     ? &content_.emplace()
            : where == Place::errorText ? &errorText_.emplace()
            : where == Place::message   ? &message_.emplace()
                                        : nullptr;
    return true;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    state_ = State::number;
    // 1 means after '-', 2 means a lone leading 0 (no more integer digits), and 3 means integer
    // digits.
    numberState_ = c == '-' ? 1 : c == '0' ? 2 : 3;
    if (c != '-') integerDigit(c);
    return true;
  }
  literal_ = c == 't' ? "rue" : c == 'f' ? "alse" : c == 'n' ? "ull" : nullptr;
  if (literal_ == nullptr) return fail();
  state_ = State::literal;
  return true;
}

bool ReplyScanner::stringByte(unsigned char c) {
  if (continuation_ > 0) {
    // low_ and high_ narrow only the first continuation byte after E0, ED, F0 or F4, then return
    // to 80..BF. For example, E0 needs A0..BF next, ruling out overlong forms, and ED stops at 9F,
    // ruling out surrogates.
    if (c < low_ || c > high_) return fail();
    low_ = 0x80;
    high_ = 0xBF;
    --continuation_;
    put(c);
    return true;
  }
  if (escape_ == 1) {
    if (wantLow_ && c != 'u') return fail();
    escape_ = 0;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        put(c);
        return true;
      case 'b':
        put('\b');
        return true;
      case 'f':
        put('\f');
        return true;
      case 'n':
        put('\n');
        return true;
      case 'r':
        put('\r');
        return true;
      case 't':
        put('\t');
        return true;
      case 'u':
        escape_ = 2;
        unit_ = 0;
        return true;
      default:
        return fail();
    }
  }
  if (escape_ >= 2) {
    const int digit = hexValue(c);
    if (digit < 0) return fail();
    unit_ = unit_ * 16 + static_cast<std::uint32_t>(digit);
    if (++escape_ < 6) return true;
    escape_ = 0;
    const bool high = unit_ >= 0xD800 && unit_ <= 0xDBFF;
    const bool low = unit_ >= 0xDC00 && unit_ <= 0xDFFF;
    if (wantLow_) {
      if (!low) return fail();
      wantLow_ = false;
      append(0x10000 + ((highSurrogate_ - 0xD800) << 10) + (unit_ - 0xDC00));
    } else if (high) {
      highSurrogate_ = unit_;
      wantLow_ = true;
    } else if (low) {
      // A low surrogate with no high one before it fails.
      return fail();
    } else {
      append(unit_);
    }
    return true;
  }
  // A high surrogate must be followed by the escape of a low one.
  if (wantLow_ && c != '\\') return fail();
  if (c == '\\') {
    escape_ = 1;
    return true;
  }
  if (c == '"') {
    if (target_ == Place::key) {
      if (arrays_.size() <= pathDepth) {
        // Only tracked levels record keys. A key longer than keyBytes becomes "", so it matches
        // nothing: "choices/0" is 9 bytes and is not "choices".
        levels_.back().key = keyText_.size() <= keyBytes ? keyText_ : std::string();
      }
      state_ = State::colon;
    } else {
      endValue();
    }
    into_ = nullptr;
    return true;
  }
  // JSON forbids raw control bytes inside strings.
  if (c < 0x20) return fail();
  if (c >= 0x80) {
    // The well-formed UTF-8 sequences (Unicode, table 3-7).
    if (c >= 0xC2 && c <= 0xDF) {
      continuation_ = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      continuation_ = 2;
      if (c == 0xE0) low_ = 0xA0;
      if (c == 0xED) high_ = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      continuation_ = 3;
      if (c == 0xF0) low_ = 0x90;
      if (c == 0xF4) high_ = 0x8F;
    } else {
      // Stray continuation bytes 80..BF and lead bytes C0, C1 and F5..FF fail here.
      return fail();
    }
  }
  put(c);
  return true;
}

bool ReplyScanner::numberByte(unsigned char c) {
  const bool digit = c >= '0' && c <= '9';
  const bool exponent = c == 'e' || c == 'E';
  switch (numberState_) {
    case 1:  // after '-'
      if (!digit) return fail();
      numberState_ = c == '0' ? 2 : 3;
      integerDigit(c);
      return true;
    case 2:  // a leading 0
    case 3:  // integer digits
      // A digit after a leading 0 ends the number, and afterValue then refuses that digit, so 01
      // fails.
      if (digit && numberState_ == 3) {
        integerDigit(c);
        return true;
      }
      if (c == '.') numberState_ = 4;
      if (exponent) numberState_ = 6;
      if (c == '.' || exponent) return true;
      break;
    case 4:  // after '.'
    case 5:  // fraction digits
      if (digit) {
        numberState_ = 5;
        fractionDigit(c);
        return true;
      }
      // A '.' must be followed by at least one digit, so 1. fails.
      if (numberState_ == 4) return fail();
      if (exponent) {
        numberState_ = 6;
        return true;
      }
      break;
    case 6:  // after 'e'
      if (c == '+' || c == '-') {
        exponentNegative_ = c == '-';
        numberState_ = 7;
        return true;
      }
      [[fallthrough]];
    case 7:  // after the exponent's sign
    case 8:  // exponent digits
      if (digit) {
        numberState_ = 8;
        exponent_ = std::min<std::int64_t>(exponent_ * 10 + (c - '0'), maxExponent);
        return true;
      }
      // An 'e' or a sign with no digits after it fails.
      if (numberState_ != 8) return fail();
      break;
  }
  // The number has ended; the byte belongs to what follows it. A number too
  // large for a double is refused, as the JSON parser refuses it.
  if (!numberFits()) return fail();
  endValue();
  // The byte that ended the number is processed again in the new state, such as ',' or '}'. A
  // number is never the root, so some byte always ends it.
  return step(c);
}

void ReplyScanner::integerDigit(unsigned char c) {
  // Leading zeros are not significant. Past 800 kept digits, each further integer digit only
  // raises the power of ten.
  if (c == '0' && digits_.empty()) return;
  if (digits_.size() < significantDigits) {
    digits_.push_back(static_cast<char>(c));
  } else {
    ++shift_;
  }
}

void ReplyScanner::fractionDigit(unsigned char c) {
  // Zeros before the first significant digit only lower the power; fraction digits past the limit
  // are dropped, since they cannot move the value.
  if (c == '0' && digits_.empty()) {
    --shift_;
  } else if (digits_.size() < significantDigits) {
    digits_.push_back(static_cast<char>(c));
    --shift_;
  }
}

// Example: 1e400 gives "1e400", and strtod() returns infinity, so it fails. -0.5e-400 gives digits
// "5" and power -1 - 400 = -401, which underflows to a finite value and fits. All-zero numbers
// keep no digits and always fit.
bool ReplyScanner::numberFits() {
  bool fits = true;
  if (!digits_.empty()) {
    const std::int64_t power = shift_ + (exponentNegative_ ? -exponent_ : exponent_);
    const std::string text = digits_ + "e" + std::to_string(power);
    fits = std::isfinite(std::strtod(text.c_str(), nullptr));
  }
  // Resets the number fields so the next number starts from zero.
  digits_.clear();
  shift_ = 0;
  exponent_ = 0;
  exponentNegative_ = false;
  return fits;
}

bool ReplyScanner::endValue() {
  // Closing or finishing a value at the root leaves only trailing whitespace to read.
  state_ = arrays_.empty() ? State::done : State::afterValue;
  return true;
}

bool ReplyScanner::open(bool array) {
  const Place where = place();
  // An object or array at content is not a string, so it clears what was read there.
  if (where == Place::content) content_.reset();
  arrays_.push_back(array);
  if (arrays_.size() <= pathDepth) {
    Level level;
    if (!levels_.empty()) {
      if (arrays_[arrays_.size() - 2]) {
        // place() already advanced the parent's next for this element, so next - 1 is its index:
        // the second choice gets 1.
        level.index = levels_.back().next - 1;
      } else {
        level.at = levels_.back().key;
      }
    }
    levels_.push_back(std::move(level));
  }
  state_ = array ? State::valueOrEnd : State::keyOrEnd;
  return true;
}

bool ReplyScanner::close(bool array) {
  // A ']' that closes '{', or any close at the root, fails.
  if (arrays_.empty() || arrays_.back() != array) return fail();
  arrays_.pop_back();
  // Levels past pathDepth were never pushed, so there is nothing to pop for them.
  if (levels_.size() > arrays_.size()) levels_.pop_back();
  return endValue();
}

// Where the value that starts now sits. A member met again replaces what was
// read for it before: the last of duplicate keys counts, as in a document.
ReplyScanner::Place ReplyScanner::place() {
  // The root object itself lies on no path.
  if (arrays_.empty()) return Place::other;
  const std::size_t depth = arrays_.size();
  if (arrays_.back()) {
    // Each element of a tracked array advances its index, whether or not it is used.
    if (depth <= pathDepth) ++levels_.back().next;
    return Place::other;
  }
  if (depth > pathDepth) return Place::other;
  const std::string& key = levels_.back().key;
  if (depth == 1) {
    if (key == "error") {
      sawError_ = true;
      errorText_.reset();
      // Any value under the top-level "error" sets sawError_; only a string there, or a later
      // error.message, fills errorText_.
      return Place::errorText;
    }
    if (key == "message") {
      message_.reset();
      return Place::message;
    }
    // A repeated "choices" member discards the content read under the earlier one.
    if (key == "choices") content_.reset();
    return Place::other;
  }
  // arrays_[1] false means "error" is an object here, so its "message" becomes the error text.
  if (depth == 2 && !arrays_[1] && levels_[1].at == "error" && key == "message") {
    return Place::errorText;
  }
  // choices must be an array whose element at index 0 is an object; {"choices":[[…]]} or a second
  // choice never match.
  const bool inFirstChoice = depth >= 3 && arrays_[1] && levels_[1].at == "choices" &&
                             !arrays_[2] && levels_[2].index == 0;
  // A repeated "message" in the first choice clears the content, so a later "message":{} leaves
  // none.
  if (depth == 3 && inFirstChoice && key == "message") content_.reset();
  if (depth == 4 && inFirstChoice && levels_[3].at == "message" && key == "content") {
    return Place::content;
  }
  return Place::other;
}

void ReplyScanner::put(unsigned char c) {
  // A key is allowed to grow to keyBytes + 1 bytes, which is enough for the length check on the
  // closing quote to see that it is too long.
  if (into_ == nullptr || (target_ == Place::key && keyText_.size() > keyBytes)) return;
  into_->push_back(static_cast<char>(c));
}

void ReplyScanner::append(std::uint32_t codePoint) {
  if (into_ == nullptr || (target_ == Place::key && keyText_.size() > keyBytes)) return;
  char bytes[U8_MAX_LENGTH];
  std::int32_t length = 0;
  U8_APPEND_UNSAFE(bytes, length, codePoint);  // a valid code point: surrogates failed earlier
  into_->append(bytes, static_cast<std::size_t>(length));
}

// failed is permanent: step() returns false for every later byte.
bool ReplyScanner::fail() {
  state_ = State::failed;
  return false;
}

}  // namespace model::wire
