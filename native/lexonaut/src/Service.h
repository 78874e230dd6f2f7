// The model service: availability, the handling of one request, and the
// start-up that wires input and output to them. The process around it (the
// descriptors, the end of the process) is main's: this library reads through
// an InputSource, writes through a StdoutWriter, and never ends the process
// itself.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <CaptureProtocol/StdoutWriter.h>
#include <model/LanguageModel.h>

namespace lexonaut {

// Whether the model can be used: (true, nothing), or (false, the reason as
// the host shows it). On a system without the model framework the layer is
// not asked anything else.
std::pair<bool, std::optional<std::string>> availability(model::LanguageModel& model);

// Serves one request object as LineReader::object gives it. Returns at once:
// a request without an integer "id" is dropped; on a system without the
// model framework the unavailable reply is written (and flushed) here;
// otherwise the request is handed to the model layer, whose thread writes its
// reply lines through `writer` as they come, each followed by a flush, so a
// request's lines go out in order. Any number of requests may be in flight.
// `model` and `writer` must outlive every request (in the service they are
// never destroyed).
void handle(const nlohmann::json& request, model::LanguageModel& model,
            capture::StdoutWriter& writer);

// Where the service reads its requests.
class InputSource {
 public:
  virtual ~InputSource() = default;
  // Waits for input and returns the bytes available now; an empty span at
  // the end of the input (a failed read counts as one). The span stays valid
  // until the next call.
  virtual std::span<const std::uint8_t> read() = 0;
};

// Start-up, once per process: starts the thread that reads `input`, cuts it
// into lines and hands every line that is a JSON object to handle(); works
// out availability() and writes the readiness line through `writer`. Returns
// when that line has been flushed. Input is served from the start, so
// replies may come before the readiness line. At the end of the input the
// reading thread calls `onEnd` (which, in the program, ends the process at
// once, cutting off requests in flight). The arguments must outlive the
// reading thread: in the program they are never destroyed.
void start(model::LanguageModel& model, InputSource& input, capture::StdoutWriter& writer,
           std::function<void()> onEnd);

}  // namespace lexonaut
