#include "ChatWire.h"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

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

namespace {

// The parts of a whole reply that the layer reads, taken from the parser's
// events as they pass: choices[0].message.content, and the messages an
// error may carry. Nothing else is kept, so that a reply of any shape costs
// no more than its own size. A key that comes again replaces what the one
// before it held, as it would in the document.
class ReplyReader final : public json::json_sax_t {
 public:
  std::optional<std::string> content;
  std::optional<std::string> errorText;     // "error" as a string
  std::optional<std::string> errorMessage;  // "error"."message"
  std::optional<std::string> message;       // "message"
  bool errorPresent = false;
  bool rootIsObject = false;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }

  bool string(string_t& value) override {
    if (std::optional<std::string>* target = targetHere()) *target = std::move(value);
    return scalar();
  }

  bool start_object(std::size_t) override { return open(false); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (depth_ > trackedDepth) return true;
    Level& level = levels_[depth_ - 1];
    // A key that could be part of a path read is kept; any other is none
    // of them.
    level.segment.assign(1, '/');
    if (name.size() <= 16 && name.find_first_of("/[") == string_t::npos) {
      level.segment += name;
    } else {
      level.segment += '?';
    }
    const std::string at = path();
    if (at == "/error") errorPresent = true;
    for (auto& [where, value] : targets()) {
      if (where.starts_with(at) && (where.size() == at.size() || where[at.size()] == '/')) {
        value->reset();
      }
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // The paths read lie within the first four levels.
  static constexpr std::size_t trackedDepth = 4;
  struct Level {
    bool array = false;
    std::size_t index = 0;
    std::string segment;  // where the current value sits: "/key" or "[index]"
  };

  std::array<std::pair<std::string_view, std::optional<std::string>*>, 4> targets() {
    return {{{"/choices[0]/message/content", &content},
             {"/error", &errorText},
             {"/error/message", &errorMessage},
             {"/message", &message}}};
  }

  std::string path() const {
    std::string at;
    for (std::size_t i = 0; i < depth_; ++i) at += levels_[i].segment;
    return at;
  }

  std::optional<std::string>* targetHere() {
    if (depth_ == 0 || depth_ > trackedDepth) return nullptr;
    const std::string at = path();
    for (auto& [where, value] : targets()) {
      if (where == at) return value;
    }
    return nullptr;
  }

  bool open(bool array) {
    if (depth_ == 0) rootIsObject = !array;
    if (depth_ < trackedDepth) levels_[depth_] = Level{array, 0, array ? "[0]" : "/?"};
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return scalar();
  }

  // A value has ended: an array's next one sits one further.
  bool scalar() {
    if (depth_ > 0 && depth_ <= trackedDepth && levels_[depth_ - 1].array) {
      Level& level = levels_[depth_ - 1];
      level.segment.assign(1, '[');
      level.segment.append(std::to_string(++level.index)).push_back(']');
    }
    return true;
  }

  Level levels_[trackedDepth];
  std::size_t depth_ = 0;
};

}  // namespace

Response wholeResponse(std::string_view body) {
  const Failure invalid{"invalid response: " + excerpt(body)};
  // The parser would take a 0x00 byte for the end of the text; no JSON
  // text holds one.
  if (body.find('\0') != std::string_view::npos) return invalid;
  ReplyReader reader;
  if (!json::sax_parse(body, &reader) || !reader.rootIsObject) return invalid;
  if (reader.errorPresent) {
    for (auto* text : {&reader.errorText, &reader.errorMessage, &reader.message}) {
      if (*text) return Failure{common::repairUtf8(**text)};
    }
    return Failure{excerpt(body)};
  }
  if (!reader.content) return invalid;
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
  if (json* content = deltaContent(parsed)) {
    chunk.piece = std::move(content->get_ref<std::string&>());
  }
  chunk.finished = hasFinishReason(parsed);
  return chunk;
}

}  // namespace model::wire
