/*
 * Table tests of ChatWire's wire functions: whole chat replies, stream events, failure
 * descriptions, the model list and request bodies. Each case gives an input and the expected text
 * or failure, and the loops report the input next to the result.
 */
#include "ChatWire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace model::wire {
namespace {

// Turns a Response into one string, either the text or "failure: " followed by the description, so
// one table can hold both outcomes.
std::string outcome(const Response& response) {
  if (auto* text = std::get_if<std::string>(&response)) return *text;
  return "failure: " + std::get<Failure>(response).description;
}

TEST(ChatWire, WholeResponseTakesTheFirstChoicesContentOrTheError) {
  // The cases cover nested or repeated "choices", non-string or null content, later duplicate
  // members winning, errors that outrank content even when null, surrogate pairs, numbers that
  // overflow or underflow a double, and nesting deeper than the tracked path.
  struct Case {
    std::string body;
    std::string expected;
  } cases[] = {
      {R"({"choices":[{"message":{"role":"assistant","content":"Hi \/ there"}}]})", "Hi / there"},
      {R"({"choices":[{"message":{"content":"first"}},{"message":{"content":"second"}}]})",
       "first"},
      {R"({"x":{"choices":[{"message":{"content":"nested"}}]},"choices":[{"message":{"content":"top"}}]})",
       "top"},
      {R"({"choices":[{"message":{"content":"a"}}],"choices":[{"message":{"content":7}}]})",
       "failure: invalid response: "},
      {R"({"choices":[[{"message":{"content":"in an array"}}]]})", "failure: invalid response: "},
      {R"({"choices":[{"message":{"content":null}}]})", "failure: invalid response: "},
      {R"({"choices":[]})", "failure: invalid response: {\"choices\":[]}"},
      {R"({"error":"model 'x' not found"})", "failure: model 'x' not found"},
      {R"({"error":{"message":"boom","type":"server_error"}})", "failure: boom"},
      {R"({"error":{"code":1},"message":"outer"})", "failure: outer"},
      {R"({"error":7})", "failure: {\"error\":7}"},
      {"[1]", "failure: invalid response: [1]"},
      {"not json", "failure: invalid response: not json"},
      {R"({"choices":[{"message":{"content":"a"}}]} trailing)", "failure: invalid response: "},
      {std::string("{\"a\":1}\0x", 9), "failure: invalid response: "},
      {R"({"choices":[{"message":{"content":"\ud83d\ude00 \u00e9\n"}}]})", "\U0001F600 \u00e9\n"},
      {R"({"choices":[{"message":{"content":"\ud83d x"}}]})", "failure: invalid response: "},
      {R"({"choices":[{"message":{"content":"a"}}],"n":1e400})", "failure: invalid response: "},
      {R"({"choices":[{"message":{"content":"a"}}],"n":-0.5e-400})", "a"},
      {R"({"choices":[{"message":{"content":"a","content":"b"}}]})", "b"},
      {R"({"choices":[{"message":{"content":"a"},"message":{}}]})", "failure: invalid response: "},
      {R"({"choices/0":[{"message":{"content":"a"}}]})", "failure: invalid response: "},
      {R"({"choices":[{},{"message":{"content":"second"}}]})", "failure: invalid response: "},
      {R"({"choices":[{"message":[{"content":"a"}]}]})", "failure: invalid response: "},
      {R"({"error":{"message":"inner"},"error":"outer"})", "failure: outer"},
      {R"({"error":"gone","error":{"message":"kept"}})", "failure: kept"},
      {R"({"error":null,"message":"top"})", "failure: top"},
      {R"({"choices":[{"message":{"content":"a"}}],"error":null})", "failure: {\"choices\""},
      {R"({"a":[[[[[[[[{"content":"deep"}]]]]]]]],"choices":[{"message":{"content":"ok"}}]})",
       "ok"},
  };
  for (const auto& c : cases) {
    const std::string result = outcome(wholeResponse(c.body));
    // Only a prefix of expected.size() bytes is compared, so "failure: invalid response: " accepts
    // any excerpt after it.
    EXPECT_EQ(result.substr(0, c.expected.size()), c.expected) << c.body << " -> " << result;
  }
}

// Each case gives the expected piece of text, whether finish_reason ended the stream, and any
// failure; an empty failure string stands for none.
TEST(ChatWire, StreamChunkTakesThePieceAndTheFinish) {
  struct Case {
    std::string data;
    std::string piece;
    bool finished;
    std::string failure;
  } cases[] = {
      {R"({"choices":[{"delta":{"content":"Hel"},"finish_reason":null}]})", "Hel", false, ""},
      {R"({"choices":[{"delta":{},"finish_reason":"stop"}]})", "", true, ""},
      {R"({"choices":[{"delta":{"role":"assistant"}}]})", "", false, ""},
      {R"({"error":{"message":"out of memory"}})", "", false, "out of memory"},
      {"{nope}", "", false, "invalid stream event: {nope}"},
  };
  for (const auto& c : cases) {
    StreamChunk chunk = streamChunk(c.data);
    EXPECT_EQ(chunk.piece, c.piece) << c.data;
    EXPECT_EQ(chunk.finished, c.finished) << c.data;
    EXPECT_EQ(chunk.failure ? chunk.failure->description : "", c.failure) << c.data;
  }
}

TEST(ChatWire, DescriptionsAreShortValidUtf8) {
  // Trailing line ends are trimmed, and with an empty body the description is just the status.
  EXPECT_EQ(httpFailure(502, "bad gateway\r\n"), "HTTP 502: bad gateway");
  EXPECT_EQ(httpFailure(503, ""), "HTTP 503");
  // An invalid byte is replaced by U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(serverMessage("\xff{"), "\xEF\xBF\xBD{");
  EXPECT_EQ(serverMessage(R"({"error":"\u00e9"})"), "\xC3\xA9");
  const std::string longText(1000, 'x');
  // A 1000-byte text is cut to its first 200 bytes followed by "...".
  EXPECT_EQ(excerpt(longText), std::string(200, 'x') + "...");
}

TEST(ChatWire, ModelListAndRequestBody) {
  EXPECT_EQ(modelList(200, R"({"data":[{"id":"a"},{"x":1},{"id":"b"}]})").ids,
            (std::vector<std::string>{"a", "b"}));
  // An empty model list and a 503 status both count as a model not ready yet; a non-JSON body or a
  // 404 counts as another reason.
  EXPECT_EQ(modelList(200, R"({"data":[]})").unavailable, UnavailableReason::modelNotReady);
  EXPECT_EQ(modelList(503, "").unavailable, UnavailableReason::modelNotReady);
  EXPECT_EQ(modelList(200, "<html>").unavailable, UnavailableReason::other);
  EXPECT_EQ(modelList(404, "{}").unavailable, UnavailableReason::other);

  EXPECT_EQ(requestBody("m", std::nullopt, "hi", {}, true),
            R"({"messages":[{"content":"hi","role":"user"}],"model":"m","stream":true})");
  GenerationOptions odd{std::nan(""), -1};
  // Options holding a NaN and a negative value give no body at all.
  EXPECT_EQ(requestBody("m", "sys", "hi", odd, false), std::nullopt);
}

}  // namespace
}  // namespace model::wire
