#include "ChatWire.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "ReplyScanner.h"
#include "common/JsonText.h"
#include "common/Utf8.h"

namespace model::wire {

using nlohmann::json;

namespace {

// The content of choices[0].delta, when it is a string.
json* deltaContent(json& object) {
  auto choices = object.find("choices");
  if (choices == object.end() || !choices->is_array() || choices->empty()) return nullptr;
  json& choice = choices->front();
  if (!choice.is_object()) return nullptr;
  auto part = choice.find("delta");
  if (part == choice.end() || !part->is_object()) return nullptr;
  auto content = part->find("content");
  if (content == part->end() || !content->is_string()) return nullptr;
  return &*content;
}

bool hasFinishReason(const json& object) {
  auto choices = object.find("choices");
  if (choices == object.end() || !choices->is_array() || choices->empty()) return false;
  const json& choice = choices->front();
  if (!choice.is_object()) return false;
  auto reason = choice.find("finish_reason");
  return reason != choice.end() && !reason->is_null();
}

}  // namespace

std::string excerpt(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  if (text.size() <= excerptLimit) return common::repairUtf8(text);
  return common::repairUtf8(text.substr(0, excerptLimit)) + "...";
}

std::string serverMessage(std::string_view body) {
  json parsed = json::parse(body, nullptr, false);
  if (parsed.is_object()) {
    auto error = parsed.find("error");
    if (error != parsed.end()) {
      if (error->is_string()) return common::repairUtf8(error->get_ref<const std::string&>());
      if (error->is_object()) {
        auto message = error->find("message");
        if (message != error->end() && message->is_string()) {
          return common::repairUtf8(message->get_ref<const std::string&>());
        }
      }
    }
    auto message = parsed.find("message");
    if (message != parsed.end() && message->is_string()) {
      return common::repairUtf8(message->get_ref<const std::string&>());
    }
  }
  return excerpt(body);
}

std::string httpFailure(long status, std::string_view body) {
  std::string description = "HTTP " + std::to_string(status);
  std::string message = serverMessage(body);
  if (!message.empty()) description += ": " + message;
  return description;
}

std::optional<std::string> requestBody(const std::string& modelName,
                                       const std::optional<std::string>& instructions,
                                       const std::string& prompt, const GenerationOptions& options,
                                       bool stream) {
  json messages = json::array();
  if (instructions) messages.push_back({{"role", "system"}, {"content", *instructions}});
  messages.push_back({{"role", "user"}, {"content", prompt}});
  json body = {{"model", modelName}, {"messages", std::move(messages)}, {"stream", stream}};
  if (options.temperature) body["temperature"] = *options.temperature;
  if (options.maximumResponseTokens) body["max_tokens"] = *options.maximumResponseTokens;
  return common::jsonText(body);
}

ModelList modelList(long status, std::string_view body) {
  if (status == 503) return {UnavailableReason::modelNotReady, {}, httpFailure(status, body)};
  if (status != 200) return {UnavailableReason::other, {}, httpFailure(status, body)};
  json list = json::parse(body, nullptr, false);
  auto data = list.is_object() ? list.find("data") : list.end();
  if (!list.is_object() || data == list.end() || !data->is_array()) {
    return {UnavailableReason::other, {}, "not a model list: " + excerpt(body)};
  }
  ModelList result;
  for (const json& entry : *data) {
    auto id = entry.is_object() ? entry.find("id") : entry.end();
    if (entry.is_object() && id != entry.end() && id->is_string()) {
      result.ids.push_back(id->get<std::string>());
    }
  }
  if (result.ids.empty()) {
    return {UnavailableReason::modelNotReady, {}, "the server lists no model"};
  }
  return result;
}

Response wholeResponse(std::string_view body) {
  ReplyScanner scanner;
  scanner.feed(body);
  return scanner.finish();
}

StreamChunk streamChunk(std::string_view data) {
  StreamChunk chunk;
  json parsed = json::parse(data, nullptr, false);
  if (!parsed.is_object()) {
    chunk.failure = Failure{"invalid stream event: " + excerpt(data)};
    return chunk;
  }
  if (parsed.contains("error")) {
    chunk.failure = Failure{serverMessage(data)};
    return chunk;
  }
  if (json* content = deltaContent(parsed)) {
    chunk.piece = std::move(content->get_ref<std::string&>());
  }
  chunk.finished = hasFinishReason(parsed);
  return chunk;
}

}  // namespace model::wire
