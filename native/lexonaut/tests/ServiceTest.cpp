/*
 * Tests the service against a FakeModel that answers synchronously from scripted items. Output is
 * captured through a StdoutWriter whose write function appends to memory. The handle tests call
 * handle() directly and read what it wrote. The start-up test feeds ScriptedInput chunks through
 * start() and waits on a promise set by onEnd before collecting lines. Most cases use an
 * unsupported system, so each valid request maps to one fixed unavailable reply.
 */
#include "Service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "common/JsonText.h"

namespace lexonaut {
namespace {

using nlohmann::json;

// A model layer that plays back scripted items and records what it was asked.
// It answers on the caller's thread, before the call returns, as a layer may.
class FakeModel final : public model::LanguageModel {
 public:
  // One record per session call: the instructions the session was made with, the prompt, the
  // options, and whether it streamed.
  struct Call {
    std::optional<std::string> instructions;
    std::string prompt;
    model::GenerationOptions options;
    bool streamed = false;
  };

  bool supported = true;
  model::Availability answer;
  // Every stream yields these items in order and then last, so last decides how it ends:
  // EndOfStream or a Failure.
  std::vector<model::StreamItem> items;  // what every stream yields before its end
  model::StreamItem last = model::EndOfStream{};
  model::Response response = std::string("whole");

  bool systemSupported() const override { return supported; }
  model::Availability availability() override {
    ++availabilityCalls;
    return answer;
  }
  std::unique_ptr<model::Session> makeSession(std::optional<std::string> instructions) override {
    return std::make_unique<FakeSession>(*this, std::move(instructions));
  }

  // Returns a copy under the lock, since sessions may record from another thread.
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // Counted without the mutex: in these tests only the test thread calls availability() and reads
  // this.
  int availabilityCalls = 0;

 private:
  class FakeSession final : public model::Session {
   public:
    FakeSession(FakeModel& owner, std::optional<std::string> instructions)
        : owner_(owner), instructions_(std::move(instructions)) {}
    // Records before answering, so calls() already shows the call once its reply is written.
    void respond(std::string prompt, const model::GenerationOptions& options,
                 model::ResponseHandler onResponse) override {
      owner_.record({instructions_, prompt, options, false});
      onResponse(owner_.response);
    }
    // The whole stream runs on the caller's thread, so every line is written before handle()
    // returns.
    void streamResponse(std::string prompt, const model::GenerationOptions& options,
                        model::StreamHandler onItem) override {
      owner_.record({instructions_, prompt, options, true});
      for (const auto& item : owner_.items) onItem(item);
      onItem(owner_.last);
    }

   private:
    FakeModel& owner_;
    const std::optional<std::string> instructions_;
  };

  void record(Call call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  std::mutex mutex_;
  std::vector<Call> calls_;
};

// A writer whose output lands in memory, with a way to wait for lines.
class CapturedOutput {
 public:
  // Every write lands in text_ and is reported as fully written; notifying wakes lines() as soon
  // as more text arrives.
  CapturedOutput()
      : writer(-1, [this](int, const void* data, size_t size) {
          std::lock_guard lock(mutex_);
          text_.append(static_cast<const char*>(data), size);
          changed_.notify_all();
          return static_cast<ssize_t>(size);
        }) {}

  // Waits (up to ten seconds) until `count` lines have been written; returns
  // every line written by then.
  std::vector<std::string> lines(std::size_t count) {
    std::unique_lock lock(mutex_);
    // On timeout it still returns what is there, so a missing line fails an expectation instead of
    // hanging; lines(0) returns at once with everything written so far.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return split().size() >= count; });
    return split();
  }

  capture::StdoutWriter writer;

 private:
  // Only newline-terminated lines count; a partial line at the end is left out. Called with mutex_
  // held.
  std::vector<std::string> split() const {
    std::vector<std::string> result;
    for (std::size_t start = 0, end; (end = text_.find('\n', start)) != std::string::npos;
         start = end + 1) {
      result.push_back(text_.substr(start, end - start));
    }
    return result;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
};

TEST(Availability, MapsTheLayersAnswerToTheHostsText) {
  using R = model::UnavailableReason;
  using Result = std::pair<bool, std::optional<std::string>>;
  struct Case {
    bool supported;
    std::optional<R> reason;
    Result expected;
  } cases[] = {
      {false, std::nullopt, {false, "requires macOS 26 with Apple Intelligence"}},
      {true, std::nullopt, {true, std::nullopt}},
      {true, R::deviceNotEligible, {false, "device not eligible"}},
      {true, R::appleIntelligenceNotEnabled, {false, "Apple Intelligence not enabled"}},
      {true, R::modelNotReady, {false, "model not ready (still downloading)"}},
      {true, R::other, {false, "model unavailable"}},
  };
  for (const auto& c : cases) {
    FakeModel fake;
    fake.supported = c.supported;
    // answer holds just the reason; no reason means available, as the (true, nothing) case shows.
    fake.answer = {c.reason};
    EXPECT_EQ(availability(fake), c.expected) << c.expected.second.value_or("available");
    EXPECT_EQ(fake.availabilityCalls, c.supported ? 1 : 0)
        << "the layer is asked only when supported";
  }
}

TEST(Handle, OnAnUnsupportedSystemRepliesAtOnceInInputOrder) {
  FakeModel fake;
  fake.supported = false;
  CapturedOutput output;
  // The string id "2" and the request without an id are dropped, so only 1 and 3 are answered, in
  // order because each reply is written inside handle().
  for (const char* request :
       {R"({"id":1,"stream":true})", R"({"id":"2"})", R"({"user":"x"})", R"({"id":3})"}) {
    handle(json::parse(request), fake, output.writer);
  }
  EXPECT_EQ(output.lines(0),
            (std::vector<std::string>{R"({"error":"on-device model unavailable","id":1})",
                                      R"({"error":"on-device model unavailable","id":3})"}));
  EXPECT_TRUE(fake.calls().empty());
}

TEST(Handle, PassesFieldsToTheSessionAndRepliesWhole) {
  FakeModel fake;
  CapturedOutput output;
  // Empty system becomes no instructions, and the string "9" for maxTokens is not taken as a
  // count, so no limit is passed.
  handle(json::parse(R"({"id":5,"system":"","user":"hi","temperature":1,"maxTokens":"9"})"), fake,
         output.writer);
  EXPECT_EQ(output.lines(1), std::vector<std::string>{R"({"id":5,"text":"whole"})"});
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].instructions, std::nullopt);
  EXPECT_EQ(calls[0].prompt, "hi");
  EXPECT_EQ(calls[0].options.temperature, 1.0);
  EXPECT_EQ(calls[0].options.maximumResponseTokens, std::nullopt);
  EXPECT_FALSE(calls[0].streamed);

  // The same fake now fails; lines(2).back() is this request's line because the first reply is
  // already written.
  fake.response = model::Failure{"HTTP 500: boom"};
  handle(json::parse(R"({"id":6,"system":"terse","maxTokens":9})"), fake, output.writer);
  EXPECT_EQ(output.lines(2).back(), R"({"error":"HTTP 500: boom","id":6})");
  EXPECT_EQ(fake.calls().back().instructions, "terse");
  EXPECT_EQ(fake.calls().back().options.maximumResponseTokens, 9);
}

TEST(Handle, StreamsDeltasUntilTheStreamEnds) {
  using model::Failure;
  using model::Snapshot;
  using V = std::vector<std::string>;
  // In growing, the repeated "Hello" has no new bytes and sends nothing. In failure after two,
  // "ab" with 1 byte unchanged covers the sent "a", so only "b" goes out, and the failure ends the
  // stream with an error line.
  struct Case {
    const char* name;
    std::vector<model::StreamItem> items;
    model::StreamItem last;
    V expected;
  } cases[] = {
      // A layer that does not tell what a snapshot kept (unchanged 0).
      {"growing",
       {Snapshot{"Hel"}, Snapshot{"Hello"}, Snapshot{"Hello"}, Snapshot{"Hello world"}},
       model::EndOfStream{},
       {R"({"delta":"Hel","id":9})", R"({"delta":"lo","id":9})", R"({"delta":" world","id":9})",
        R"({"done":true,"id":9})"}},
      // One that does, as the layer over a server does.
      {"growing, unchanged told",
       {Snapshot{"Hel", 0}, Snapshot{"Hello", 3}, Snapshot{"Hello", 5}, Snapshot{"Hello world", 5}},
       model::EndOfStream{},
       {R"({"delta":"Hel","id":9})", R"({"delta":"lo","id":9})", R"({"delta":" world","id":9})",
        R"({"done":true,"id":9})"}},
      {"no snapshot", {}, model::EndOfStream{}, {R"({"done":true,"id":9})"}},
      {"failure after two",
       {Snapshot{"a"}, Snapshot{"ab", 1}},
       Failure{"gone"},
       {R"({"delta":"a","id":9})", R"({"delta":"b","id":9})", R"({"error":"gone","id":9})"}},
      // A rewrite is cut by character count, then extending resumes from it.
      {"rewrite",
       {Snapshot{"Hello"}, Snapshot{"Hx", 1}, Snapshot{"Hxyzzy!", 2}, Snapshot{"Hxyzzy!?", 7}},
       model::EndOfStream{},
       {R"({"delta":"Hello","id":9})", R"({"delta":"y!","id":9})", R"({"delta":"?","id":9})",
        R"({"done":true,"id":9})"}},
      // A shorter snapshot sends nothing; a later one that extends it, but
      // not the sent text, is still cut by count.
      {"shorter, then extended",
       {Snapshot{"abcd"}, Snapshot{"xy", 0}, Snapshot{"xyz", 2}, Snapshot{"xyzwv", 3}},
       model::EndOfStream{},
       {R"({"delta":"abcd","id":9})", R"({"delta":"v","id":9})", R"({"done":true,"id":9})"}},
  };
  for (const auto& c : cases) {
    FakeModel fake;
    CapturedOutput output;
    fake.items = c.items;
    fake.last = c.last;
    // The fake plays the whole stream inside handle(), so lines() returns at once; a fresh fake
    // and output per case keep sent text from carrying between cases.
    handle(json::parse(R"({"id":9,"stream":true})"), fake, output.writer);
    EXPECT_EQ(output.lines(c.expected.size()), c.expected) << c.name;
  }
}

// Input from memory, chunk by chunk; the end of the chunks is the end of the
// input.
class ScriptedInput final : public InputSource {
 public:
  // Each span points into chunks_, which lives as long as the input. An empty chunk would read as
  // the end of input, because pump stops on an empty span.
  explicit ScriptedInput(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  std::span<const std::uint8_t> read() override {
    if (next_ == chunks_.size()) return {};
    const std::string& chunk = chunks_[next_++];
    return {reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()};
  }

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
};

TEST(StartUp, AnnouncesReadinessServesEveryObjectLineAndEndsWithTheInput) {
  // In mixed lines, [1], "not json" and the blank lines are not objects, and {"id":"x"} has no
  // integer id. {"id":2} is served despite its carriage return, and {"id":3 is never terminated.
  // Split over chunks shows LineReader joining pieces across reads into one line.
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> replies;
  } cases[] = {
      {"no input", {}, {}},
      // Lines that are not request objects get nothing, and the unfinished
      // last line is never served.
      {"mixed lines",
       {"{\"id\":1}\n[1]\nnot json\n\n   \n{\"id\":\"x\"}\n{\"id\":2}\r\n{\"id\":3"},
       {R"({"error":"on-device model unavailable","id":1})",
        R"({"error":"on-device model unavailable","id":2})"}},
      {"split over chunks",
       {"{\"i", "d\":4", "}\n{\"id\":5}\n{", "\"id\":6}", "\n"},
       {R"({"error":"on-device model unavailable","id":4})",
        R"({"error":"on-device model unavailable","id":5})",
        R"({"error":"on-device model unavailable","id":6})"}},
  };
  const std::string readiness =
      R"({"available":false,"ready":true,"reason":"requires macOS 26 with Apple Intelligence"})";
  for (const auto& c : cases) {
    FakeModel fake;
    fake.supported = false;
    CapturedOutput output;
    ScriptedInput input(c.chunks);
    std::promise<void> ended;
    // onEnd runs on the reading thread after the input is exhausted, so waiting on it ensures
    // every complete line was handled before output is read.
    start(fake, input, output.writer, [&] { ended.set_value(); });
    ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << c.name;
    // The replies plus the one readiness line.
    auto lines = output.lines(c.replies.size() + 1);
    // Input is served from the start: replies may come before readiness.
    auto at = std::find(lines.begin(), lines.end(), readiness);
    ASSERT_NE(at, lines.end()) << c.name;
    lines.erase(at);
    EXPECT_EQ(lines, c.replies) << c.name;
  }
}

}  // namespace
}  // namespace lexonaut
