/*
 * Serves request objects against a model layer and turns its answers into flushed reply lines.
 * start() detaches a thread running pump(), which cuts input into lines and passes each JSON
 * object to handle(). handle() parses the request and either answers at once or hands it to run(),
 * which opens a session. The session's callbacks, a StreamReply for streams or a lambda for whole
 * replies, write through the one shared writer via reply().
 */
#include "Service.h"

#include <exception>
#include <string>
#include <thread>
#include <variant>

#include <CaptureProtocol/LineReader.h>
#include "Request.h"
#include "StreamDelta.h"

namespace lexonaut {

using nlohmann::json;

namespace {

void reply(capture::StdoutWriter& writer, const json& line) {
  writer.writeLine(line);
  writer.flush();
}

// The state of one streamed reply between its snapshots.
class StreamReply {
 public:
  StreamReply(std::int64_t id, capture::StdoutWriter& writer) : id_(id), writer_(&writer) {}

  void operator()(const model::StreamItem& item) {
    if (const auto* snapshot = std::get_if<model::Snapshot>(&item)) {
      take(*snapshot);
    } else if (std::holds_alternative<model::EndOfStream>(item)) {
      reply(*writer_, doneLine(id_));
    } else {
      reply(*writer_, errorLine(id_, std::get<model::Failure>(item).description));
    }
  }

 private:
  void take(const model::Snapshot& snapshot) {
    const std::string_view content = snapshot.content;
    // While every snapshot extends the one before, the sent text is a prefix
    // of the newest, and only the new bytes are looked at: the cost of a
    // delta does not grow with the text.
    const bool extends =
        (sentIsPrefix_ && snapshot.unchanged >= sent_.size() && content.size() >= sent_.size()) ||
        content.starts_with(sent_);
    const auto delta = streamDelta(sent_, content, extends ? sent_.size() : 0);
    // sentIsPrefix_ goes false only when a snapshot neither extends nor yields a delta. sent_ is
    // then not a prefix of the latest snapshot, so the next snapshot's unchanged count, which is
    // relative to that snapshot, proves nothing about sent_. Example: after "abcd" went out, "xy"
    // sends nothing, and "xyz" with unchanged 2 is still cut by count.
    sentIsPrefix_ = extends;
    if (!delta) return;
    reply(*writer_, deltaLine(id_, *delta));
    // When extending, the delta is exactly the content past sent_, so appending makes sent_ equal
    // the content without copying it whole; a delta cut by count needs the full snapshot copied.
    if (extends) {
      sent_.append(*delta);
    } else {
      sent_.assign(content);
    }
    sentIsPrefix_ = true;
  }

  const std::int64_t id_;
  capture::StdoutWriter* const writer_;
  std::string sent_;
  bool sentIsPrefix_ = true;
};

// Empty instructions count as none. The callbacks keep only the id and a writer reference, because
// the layer may call them after run() returns and the request is gone.
void run(Request request, model::LanguageModel& model, capture::StdoutWriter& writer) {
  auto session = model.makeSession(
      request.system.empty() ? std::nullopt : std::optional(std::move(request.system)));
  const model::GenerationOptions options{request.temperature, request.maxTokens};
  const std::int64_t id = request.id;
  if (request.stream) {
    session->streamResponse(std::move(request.user), options, StreamReply(id, writer));
    return;
  }
  session->respond(std::move(request.user), options, [id, &writer](model::Response response) {
    if (auto* text = std::get_if<std::string>(&response)) {
      reply(writer, textReply(id, *text));
    } else {
      reply(writer, errorLine(id, std::get<model::Failure>(response).description));
    }
  });
}

// Stops at the first empty chunk, which is the end of input or a failed read; LineReader holds a
// partial line across chunks. onEnd runs only after every complete line has gone to handle().
void pump(model::LanguageModel& model, InputSource& input, capture::StdoutWriter& writer,
          const std::function<void()>& onEnd) {
  capture::LineReader lines;
  for (;;) {
    const std::span<const std::uint8_t> chunk = input.read();
    if (chunk.empty()) break;
    for (const auto& line : lines.feed(chunk)) {
      if (auto object = capture::LineReader::object(line)) handle(*object, model, writer);
    }
  }
  onEnd();
}

}  // namespace

// Any reason not named here, other included, falls through to the generic text.
std::pair<bool, std::optional<std::string>> availability(model::LanguageModel& model) {
  if (!model.systemSupported()) return {false, "requires macOS 26 with Apple Intelligence"};
  model::Availability availability = model.availability();
  if (availability.available()) return {true, std::nullopt};
  switch (*availability.unavailableReason) {
    case model::UnavailableReason::deviceNotEligible:
      return {false, "device not eligible"};
    case model::UnavailableReason::appleIntelligenceNotEnabled:
      return {false, "Apple Intelligence not enabled"};
    case model::UnavailableReason::modelNotReady:
      return {false, "model not ready (still downloading)"};
    case model::UnavailableReason::other:
      break;
  }
  return {false, "model unavailable"};
}

void handle(const json& object, model::LanguageModel& model, capture::StdoutWriter& writer) {
  std::optional<Request> request = parseRequest(object);
  if (!request) return;
  // Checked after parsing, so a request without an integer id gets no reply even on an unsupported
  // system.
  if (!model.systemSupported()) {
    reply(writer, unavailableReply(request->id));
    return;
  }
  const std::int64_t id = request->id;
  try {
    run(std::move(*request), model, writer);
  } catch (const std::exception& error) {
    // Only memory running out gets here; the request still gets its answer.
    reply(writer, errorLine(id, std::string("cannot start the request: ") + error.what()));
  }
}

// The reading thread starts before availability is worked out, so requests are served while the
// layer is being asked. reason is set only when the model is unavailable.
void start(model::LanguageModel& model, InputSource& input, capture::StdoutWriter& writer,
           std::function<void()> onEnd) {
  std::thread(pump, std::ref(model), std::ref(input), std::ref(writer), std::move(onEnd)).detach();
  auto [available, reason] = availability(model);
  json ready{{"ready", true}, {"available", available}};
  if (reason) ready["reason"] = *reason;
  reply(writer, ready);
}

}  // namespace lexonaut
