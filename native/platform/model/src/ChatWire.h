// The wire format of an OpenAI-compatible chat-completions server: the
// request body, and what its answers mean. Pure functions of their inputs,
// apart from the HTTP transfer (HttpLoop.h) and the event-stream parsing
// (EventStream.h). Every description returned is valid UTF-8.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/LanguageModel.h"

namespace model::wire {

// Bodies that are only read for an error message are kept up to this size.
constexpr std::size_t errorBodyLimit = 64 * 1024;

// Bytes of a body a description quotes (see excerpt).
constexpr std::size_t excerptLimit = 200;

// Appends to `body` what of `bytes` fits under errorBodyLimit.
inline void keepErrorBody(std::string& body, std::string_view bytes) {
  body.append(bytes.substr(0, errorBodyLimit - std::min(body.size(), errorBodyLimit)));
}

// The body of POST /chat/completions: model, messages (a system message with
// the instructions when there are any, then the user message), temperature
// and max_tokens when set, and stream. Nothing when it cannot be written
// (a NaN temperature, say).
std::optional<std::string> requestBody(const std::string& modelName,
                                       const std::optional<std::string>& instructions,
                                       const std::string& prompt, const GenerationOptions& options,
                                       bool stream);

// What GET /models said: the listed model ids, or why there are none.
struct ModelList {
  std::optional<UnavailableReason> unavailable;
  std::vector<std::string> ids;
  std::string failure;  // a description when `unavailable` is set
};

// The meaning of an answer to GET /models with `status` and `body`: a 503 or
// an empty list is modelNotReady, any other answer that is not a model list
// is other.
ModelList modelList(long status, std::string_view body);

// "HTTP 404" and, when the body holds one, the server's message:
// "HTTP 404: model 'x' not found".
std::string httpFailure(long status, std::string_view body);

// The message a server gives in an error body: {"error":"..."} (Ollama),
// {"error":{"message":"..."}} (OpenAI, llama-server, vLLM) or
// {"message":"..."}; the text itself (its first 200 bytes) when it is not such
// an object.
std::string serverMessage(std::string_view body);

// The first 200 bytes of `text`, without trailing line ends, as valid UTF-8.
std::string excerpt(std::string_view text);

// A whole (not streamed) reply longer than this fails unread.
constexpr std::size_t wholeReplyLimit = 16 * 1024 * 1024;

// The whole (not streamed) response in a body that came with status 200: the
// content of choices[0].message, or the failure the body reports (an
// "error" member; text that is not one JSON object; no string content).
// Read with nlohmann-json's event parser, keeping only those strings: the
// cost is the body's size, whatever its shape.
Response wholeResponse(std::string_view body);

// One data event of a stream.
struct StreamChunk {
  std::string piece;      // the text it adds; empty when none
  bool finished = false;  // it carries a finish_reason
  std::optional<Failure> failure;
};
StreamChunk streamChunk(std::string_view data);

}  // namespace model::wire
