// The language model as lexonaut sees it: the system test, the default model
// and whether it can be used, sessions with optional instructions, and whole
// or streamed responses. Nothing here knows where the model runs; the
// implementation (model/OpenAiModel.h, over an OpenAI-compatible server) is
// linked by the program's main only.
//
// Generation is asynchronous, as the model framework's is: a session's
// respond and streamResponse return at once, and the outcome comes later
// through a callback on a thread of the layer. Any number of generations may
// be in flight; the layer serves them all without a thread each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace model {

// Why the default model cannot be used.
enum class UnavailableReason {
  deviceNotEligible,
  appleIntelligenceNotEnabled,
  modelNotReady,
  other,
};

// Either available (no reason) or unavailable with a reason.
struct Availability {
  std::optional<UnavailableReason> unavailableReason;
  bool available() const { return !unavailableReason; }
};

// Options for one generation. Unset fields leave the model's own defaults.
// Values are passed on as given, including odd ones (a negative token limit).
struct GenerationOptions {
  std::optional<double> temperature;
  std::optional<std::int64_t> maximumResponseTokens;
};

// A failed operation: a description of what happened, in the words of
// whatever failed (for example "HTTP 404: model 'x' not found"). Valid UTF-8.
struct Failure {
  std::string description;
};

// The whole generated text, or why there is none.
using Response = std::variant<std::string, Failure>;

// One snapshot of a streamed response. `content` is the whole text generated
// so far, not only its newest piece, and is valid during the callback only.
// Its first `unchanged` bytes are known to equal the first `unchanged` bytes
// of the previous snapshot's content (0 for the first snapshot, or when the
// layer cannot tell): a snapshot that only extends the one before has
// `unchanged` equal to the previous content's length, so that a reader can
// take the new part without comparing the whole text again.
struct Snapshot {
  std::string_view content;
  std::size_t unchanged = 0;
};
struct EndOfStream {};
using StreamItem = std::variant<Snapshot, EndOfStream, Failure>;

// Called with the outcome of respond: once.
using ResponseHandler = std::function<void(Response)>;
// Called with the items of streamResponse: every snapshot in the order they
// arrive, then exactly one EndOfStream or Failure, after which the handler is
// destroyed. Calls for one stream never overlap: each returns before the next
// is made, so a handler may block (to write its output) and its items stay in
// order. While a handler runs, the layer may serve nothing else: keep it short.
using StreamHandler = std::function<void(const StreamItem&)>;

// One conversation with the model. A session is used by one request only;
// sessions share nothing, and a session may be destroyed as soon as its call
// has returned: the generation keeps what it needs.
//
// Handlers are called on a thread of the layer, possibly before the call
// that started them has returned; they must not throw.
class Session {
 public:
  virtual ~Session() = default;

  // Starts generating the reply to `prompt` and returns at once, without
  // waiting for the network; `onResponse` gets the complete text or the
  // failure.
  virtual void respond(std::string prompt, const GenerationOptions& options,
                       ResponseHandler onResponse) = 0;

  // Starts generating the reply to `prompt` and returns at once, without
  // waiting for the network (a failure to start is the stream's only item).
  virtual void streamResponse(std::string prompt, const GenerationOptions& options,
                              StreamHandler onItem) = 0;
};

// The model layer. Every member may be called from any thread, concurrently.
class LanguageModel {
 public:
  virtual ~LanguageModel() = default;

  // Whether the running system supports the model framework at all. When it
  // does not, nothing else of the layer may be used.
  virtual bool systemSupported() const = 0;

  // Whether the default model can be used now, asked afresh on every call;
  // blocks until the layer knows (a few seconds at most). Never fails: every
  // outcome maps to an Availability.
  virtual Availability availability() = 0;

  // A new session; `instructions` (the system prompt) only when given.
  virtual std::unique_ptr<Session> makeSession(std::optional<std::string> instructions) = 0;
};

}  // namespace model
