// Any body through wholeResponse, which reads only what the reply needs from
// nlohmann-json's event parser: its outcome must be what parsing the whole
// body into a document and reading the reply from it gives (the same verdict
// on what is JSON, the same content, the same failure text), however keys
// repeat and values nest.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "ChatWire.h"

namespace {

using nlohmann::json;

std::string outcome(const model::Response& response) {
  if (auto* text = std::get_if<std::string>(&response)) return "text: " + *text;
  return "failure: " + std::get<model::Failure>(response).description;
}

// The reply read from the whole document.
model::Response fromDocument(const std::string& body) {
  const model::Failure invalid{"invalid response: " + model::wire::excerpt(body)};
  json document = json::parse(body.begin(), body.end(), nullptr, false);
  // nlohmann-json takes a 0x00 byte for the end of the text and ignores what
  // follows; no JSON text holds one (in a string it must be escaped).
  if (document.is_discarded() || !document.is_object() || body.find('\0') != std::string::npos) {
    return invalid;
  }
  if (document.contains("error")) return model::Failure{model::wire::serverMessage(body)};
  auto choices = document.find("choices");
  if (choices == document.end() || !choices->is_array() || choices->empty()) return invalid;
  const json& first = choices->front();
  if (!first.is_object()) return invalid;
  auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return invalid;
  auto content = message->find("content");
  if (content == message->end() || !content->is_string()) return invalid;
  return content->get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  if (outcome(model::wire::wholeResponse(body)) != outcome(fromDocument(body))) std::abort();
  return 0;
}
