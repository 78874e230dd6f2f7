// The language model served by an OpenAI-compatible chat-completions server
// (llama-server, Ollama, vLLM, LM Studio, Jan, LocalAI), reached over HTTP
// with libcurl. Linked by the program's main only: the service itself sees
// model/LanguageModel.h.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/LanguageModel.h"

namespace model {

// A server people run on their own machine, where the layer looks when no
// URL is configured.
struct LocalServer {
  std::string name;     // as the user knows it ("Ollama")
  std::string baseUrl;  // its OpenAI-compatible API
};

// Ollama (127.0.0.1:11434), llama.cpp's server (8080), LM Studio (1234),
// vLLM (8000) and Jan (1337), in this order.
std::vector<LocalServer> defaultLocalServers();

struct OpenAiSettings {
  // Base URL of the server's OpenAI-compatible API; "/models" and
  // "/chat/completions" are appended to it. Unset: the first of
  // `localServers` that lists a model.
  std::optional<std::string> baseUrl;
  std::vector<LocalServer> localServers = defaultLocalServers();
  // The model to use; when unset, the first model the server lists.
  std::optional<std::string> model;
  // Sent as a bearer token when set.
  std::optional<std::string> apiKey;
  // A file of certificates to trust for https instead of the system's (a
  // server with a certificate of its own; the tests' self-signed one), read
  // once when the layer is made. Anything but a regular file that can be
  // read makes the layer unusable, as `misconfigured` does.
  std::optional<std::string> caFile;
  // A request whose server sends nothing for this long fails; 0: never.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(300)};

  // Set when a setting cannot be used: what is wrong with it. The layer then
  // makes no request: its model is unavailable as deviceNotEligible (as with
  // a URL that is not one), and every request fails with this description.
  // Taking a default in its place would hide the mistake.
  std::optional<std::string> misconfigured;

  // LEXONAUT_MODEL_URL, LEXONAUT_MODEL, LEXONAUT_API_KEY and LEXONAUT_CA_FILE,
  // each when set and not empty, and LEXONAUT_IDLE_TIMEOUT (seconds: digits
  // with an optional decimal point, up to 1000000000; 0 turns the limit off;
  // any other text sets `misconfigured`); the defaults above otherwise.
  static OpenAiSettings fromEnvironment();
};

// A model layer over the configured server, or over the local server found.
//
// availability() asks GET {base}/models (one second to connect, three in
// all): an unusable URL is deviceNotEligible; no answer is
// appleIntelligenceNotEnabled; a 503, an empty list or a list without the
// configured model is modelNotReady; any other answer that is not a model
// list is other. Without a configured URL it asks every local server at
// once and takes the first, in their order, that lists a model; when none
// does, the first that answered at all decides; when none answered, no
// server answers. Until a server has been found, every request looks again.
//
// Without a configured URL, a local server is asked only when every socket
// listening at its address belongs to the user, to root or to a system
// account (a uid below UID_MIN of /etc/login.defs): another user's process
// on a well-known port is never handed a prompt. The API key goes to a
// configured URL only. A server on this machine (loopback or "localhost")
// is always reached directly, whatever proxy the environment names.
//
// Sessions POST {base}/chat/completions, each on a connection of its own,
// all driven by one thread of the layer, with no time limit on a generation
// that keeps sending. Failures are described with the server's own message
// when it sent one ("HTTP 404: model 'x' not found"), and name the server
// without the credentials of its URL. Of a body the layer keeps only what the
// reply needs: an error body up to 64 KiB, a stream's unfinished line or
// event up to 16 MiB (a longer one fails the stream).
//
// Sessions must not outlive the returned object; destroying it ends the
// layer's thread, and requests still running end without a word.
std::unique_ptr<LanguageModel> openAiModel(OpenAiSettings settings);

}  // namespace model
