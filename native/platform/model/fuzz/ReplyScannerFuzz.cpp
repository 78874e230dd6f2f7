// Any body through the reply scanner, whole and in pieces the input picks:
// its outcome must be what parsing the whole body with nlohmann-json and
// reading the reply from the document gives (the same verdict on what is
// JSON, the same content, the same failure text).
#include <fuzzer/FuzzedDataProvider.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ChatWire.h"
#include "ReplyScanner.h"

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
  FuzzedDataProvider provider(data, size);
  std::vector<std::size_t> sizes;
  for (int i = provider.ConsumeIntegralInRange(0, 6); i > 0; --i) {
    sizes.push_back(provider.ConsumeIntegralInRange<std::size_t>(1, 64));
  }
  const std::string body = provider.ConsumeRemainingBytesAsString();

  const std::string expected = outcome(fromDocument(body));
  if (outcome(model::wire::wholeResponse(body)) != expected) std::abort();

  model::wire::ReplyScanner scanner;
  std::size_t at = 0;
  for (std::size_t i = 0; at < body.size(); ++i) {
    const std::size_t piece = sizes.empty() ? 1 : sizes[i % sizes.size()];
    if (!scanner.feed(std::string_view(body).substr(at, piece))) break;
    at += piece;
  }
  if (outcome(scanner.finish()) != expected) std::abort();
  return 0;
}
