// The server-sent event stream of a streamed chat completion, parsed from
// bytes that arrive in chunks of any size. Pure: no I/O, no HTTP, no JSON.
//
// Written by hand because no dependency of ours parses server-sent events;
// it follows the event-stream format of the HTML standard as far as the
// model servers use it (data, event, id and retry fields, comments, events
// ended by a blank line), plus the "error:" line with which llama-server
// reports a failure after the stream has begun.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace model {

// What the stream said, in stream order.
struct StreamEvent {
  enum class Kind {
    data,      // an event's data lines, joined with "\n"
    error,     // the value of an "error:" line
    overflow,  // a line or an event grew past the limit; nothing follows
  };
  Kind kind;
  std::string text;

  bool operator==(const StreamEvent&) const = default;
};

class EventStream {
 public:
  // Lines and events longer than `limit` bytes are refused: they end the
  // stream with an overflow, so that what a server sends without a line feed
  // or a blank line never takes more memory than that.
  static constexpr std::size_t defaultLimit = 16 * 1024 * 1024;
  // Text that is not part of an event stream (an HTML error page, say) is
  // kept up to this many bytes, for the description of the failure.
  static constexpr std::size_t strayLimit = 64 * 1024;

  explicit EventStream(std::size_t limit = defaultLimit) : limit_(limit) {}

  // Feeds the next bytes and returns what they completed. The cost is linear
  // in the bytes fed, however the stream is cut into chunks. After an
  // overflow every call returns nothing.
  std::vector<StreamEvent> feed(std::string_view bytes);

  // The end of the body: an unterminated last line still counts, and so does
  // an event that lacks its closing blank line.
  std::vector<StreamEvent> finish();

  // Lines that were neither fields of the stream nor comments, each followed
  // by "\n", up to strayLimit bytes.
  const std::string& stray() const { return stray_; }

  // Bytes held between calls: never more than about twice the limit plus
  // strayLimit.
  std::size_t heldBytes() const { return line_.size() + data_.size() + stray_.size(); }

 private:
  void onLine(std::string_view line, std::vector<StreamEvent>& out);
  void dispatch(std::vector<StreamEvent>& out);
  void overflow(std::vector<StreamEvent>& out);

  const std::size_t limit_;
  std::string line_;  // the bytes of the line not yet ended
  std::string data_;  // the data lines of the event being read
  bool hasData_ = false;
  bool over_ = false;
  std::string stray_;
};

}  // namespace model
