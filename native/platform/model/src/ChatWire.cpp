#include "ChatWire.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "common/JsonText.h"
#include "common/Utf8.h"

namespace model::wire {

using nlohmann::json;

namespace {

constexpr std::size_t excerptLimit = 200;

// The content of choices[0] at `key` ("message" or "delta"), when it is a string.
json* choiceContent(json& object, const char* key) {
  auto choices = object.find("choices");
  if (choices == object.end() || !choices->is_array() || choices->empty()) return nullptr;
  json& choice = choices->front();
  if (!choice.is_object()) return nullptr;
  auto part = choice.find(key);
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

// Reads a whole chat completion as events of the JSON parser, keeping only
// the strings a reply can need: choices[0].message.content and the error
// messages. The document itself is never built, so a body costs its own
// bytes and the content it holds, nothing more.
class ReplyReader final : public nlohmann::json_sax<json> {
 public:
  std::optional<std::string> content;
  std::optional<std::string> errorText;  // "error" as a string, or error.message
  std::optional<std::string> message;    // a top-level "message"
  bool rootIsObject = false;
  bool sawError = false;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool string(string_t& value) override {
    const Place place = enter();
    if (place == Place::content) content = std::move(value);
    if (place == Place::errorString || place == Place::errorMessage) errorText = std::move(value);
    if (place == Place::message) message = std::move(value);
    return true;
  }
  bool start_object(std::size_t) override { return open(false); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    levels_.back().key = std::move(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Place { other, content, errorString, errorMessage, message };
  struct Level {
    bool array = false;
    std::size_t next = 0;   // the index of an array's next element
    std::string key;        // an object's current key
    std::string at;         // the key this level sits at in its object parent
    std::size_t index = 0;  // its index in its array parent
  };

  bool scalar() {
    if (enter() == Place::content) content.reset();
    return true;
  }

  bool open(bool array) {
    const Place place = enter();
    if (place == Place::content) content.reset();
    Level level;
    level.array = array;
    if (levels_.empty()) {
      rootIsObject = !array;
    } else if (levels_.back().array) {
      level.index = levels_.back().next - 1;
    } else {
      level.at = levels_.back().key;
    }
    levels_.push_back(std::move(level));
    return true;
  }

  bool close() {
    levels_.pop_back();
    return true;
  }

  // Where the value that starts now sits.
  Place enter() {
    if (levels_.empty()) return Place::other;
    Level& parent = levels_.back();
    if (parent.array) {
      ++parent.next;
      return Place::other;
    }
    const std::string& key = parent.key;
    const std::size_t depth = levels_.size();
    if (depth == 1) {
      if (key == "error") {
        sawError = true;
        return Place::errorString;
      }
      return key == "message" ? Place::message : Place::other;
    }
    if (depth == 2 && levels_[1].at == "error" && key == "message") return Place::errorMessage;
    if (depth == 4 && key == "content" && levels_[3].at == "message" && levels_[2].index == 0 &&
        levels_[1].array && levels_[1].at == "choices" && !levels_[2].array) {
      return Place::content;
    }
    return Place::other;
  }

  std::vector<Level> levels_;
};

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
  ReplyReader reader;
  bool parsed = false;
  try {
    parsed = json::sax_parse(body.begin(), body.end(), &reader);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (!parsed || !reader.rootIsObject) return Failure{"invalid response: " + excerpt(body)};
  if (reader.sawError) {
    if (reader.errorText) return Failure{common::repairUtf8(*reader.errorText)};
    if (reader.message) return Failure{common::repairUtf8(*reader.message)};
    return Failure{excerpt(body)};
  }
  if (!reader.content) return Failure{"invalid response: " + excerpt(body)};
  return std::move(*reader.content);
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
  if (json* content = choiceContent(parsed, "delta")) {
    chunk.piece = std::move(content->get_ref<std::string&>());
  }
  chunk.finished = hasFinishReason(parsed);
  return chunk;
}

}  // namespace model::wire
